import importlib.util
import os
import pathlib
import socket
import sys

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    """The run against the installed wheel (scripts/test.sh sets
    QUILLON_TEST_INSTALLED) must not pick the module up from the tree."""
    if os.environ.get("QUILLON_TEST_INSTALLED"):
        import _quillon
        import quillon

        for module in (_quillon, quillon):
            where = pathlib.Path(module.__file__).resolve()
            if where.is_relative_to(REPOSITORY):
                raise pytest.UsageError(f"QUILLON_TEST_INSTALLED is set but {module.__name__} comes from {where}")


# The pure-Python companion package, from the source tree unless installed.
_PACKAGE_ROOT = REPOSITORY / "python"
try:
    import quillon  # noqa: F401
except ImportError:
    sys.path.insert(0, str(_PACKAGE_ROOT))


@pytest.fixture(scope="session")
def probe():
    """The test-only module exposing each argument conversion on its own."""
    folder = pathlib.Path(os.environ.get("QUILLON_PROBE_DIR", REPOSITORY / "build"))
    found = sorted(folder.glob("_quillon_probe*.so")) + sorted(folder.glob("_quillon_probe*.pyd"))
    if not found:
        pytest.fail(f"no _quillon_probe module in {folder}: build the project first")
    module_spec = importlib.util.spec_from_file_location("_quillon_probe", found[0])
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.fixture
def receiver():
    """A plain UDP socket on 127.0.0.1 that datagrams can be sent to."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(2.0)
    yield sock
    sock.close()
