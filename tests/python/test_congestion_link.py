"""quillon.congestion over a real shaped link: network namespaces, a tbf
bottleneck whose rate steps down, the relay's base delay in front of it
(bench/shaped_link.py). The call is bench/congestion_bench.py's run_ours:
quillon.twcc's feedback where it is installed, the bench's stand-in else."""

import functools
import math
import sys

import pytest

from conftest import REPOSITORY

sys.path.insert(0, str(REPOSITORY / "bench"))
import shaped_link  # noqa: E402
from congestion_bench import run_ours  # noqa: E402

STEP_AT = 6.0
SECONDS = 11.0


@pytest.fixture(scope="module")
def step_down():
    """One call on 2 Mbit/s (20 ms each way), the bottleneck stepping to 0.6 Mbit/s at 6 s."""
    reason = shaped_link.unavailable()
    if reason is not None:
        pytest.skip(reason)
    with shaped_link.ShapedLink(2000) as link:
        call = link.add_call("ours", functools.partial(run_ours, max_bps=4_000_000), delay_ms=20)
        link.run(SECONDS, schedule=[(STEP_AT, 600)])
        return call.samples


def _between(samples, start, end):
    return [s for s in samples if start <= s.t < end]


@pytest.mark.one_interpreter
def test_step_down_brings_the_target_and_the_queue_down(step_down):
    before = _between(step_down, STEP_AT - 3, STEP_AT)
    received = sum(0 if math.isnan(s.recv_bps) else s.recv_bps for s in before) / len(before)
    assert received > 1_200_000, f"the call never filled the 2 Mbit/s link before the step: {received:.0f} bit/s"
    targets = [s.target_bps for s in _between(step_down, STEP_AT, STEP_AT + 3)]
    assert min(targets) < 700_000, f"target, bit/s, in the 3 s after the step to 0.6 Mbit/s: {targets}"
    # The step leaves up to 430 ms queued at the tbf; within 4 s it is drained: a whole second under 150 ms.
    queue = [s.queue_ms if s.packets else math.inf for s in _between(step_down, STEP_AT, STEP_AT + 4)]
    drained = any(all(q < 150 for q in queue[i:i + 5]) for i in range(len(queue) - 4))
    assert drained, f"queuing delay, ms per 200 ms, in the 4 s after the step: {[round(q) for q in queue]}"
