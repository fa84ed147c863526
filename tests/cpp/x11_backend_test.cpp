// The X11 backend against a real X server: Xvfb, painted and pointed with
// xsetroot and xdotool. Skips where Xvfb cannot be started.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/backend.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;

class Xvfb {
 public:
  // Starts a server on a display number it picks itself (-displayfd: no
  // race with servers that other tests start at the same time).
  // `security` keeps the SECURITY extension, which refuses the image of a
  // cursor whose client has gone (xsetroot -cursor_name exits at once).
  // `own_ipc` runs it in an IPC namespace of its own (unshare --ipc), where
  // it cannot attach this process's shared memory.
  bool start(int width, int height, bool security = false, bool own_ipc = false) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    char screen[32], fd[16];
    std::snprintf(screen, sizeof screen, "%dx%dx24", width, height);
    std::snprintf(fd, sizeof fd, "%d", fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      freopen("/dev/null", "w", stderr);
      std::vector<const char*> args{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
      if (own_ipc) args.insert(args.begin(), {"unshare", "--ipc"});
      if (!security) args.insert(args.end(), {"-extension", "SECURITY"});
      args.push_back(nullptr);
      execvp(args[0], const_cast<char* const*>(args.data()));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its number once it accepts clients.
    std::string number;
    while (pid_ > 0 && number.find('\n') == std::string::npos) {
      pollfd entry{fds[0], POLLIN, 0};
      char chunk[16];
      ssize_t got = 0;
      if (poll(&entry, 1, 10'000) <= 0 || (got = read(fds[0], chunk, sizeof chunk)) <= 0) break;
      number.append(chunk, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      return false;
    }
    display_ = std::string(":").append(number, 0, number.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Runs a client such as xsetroot against this server.
  int run(const std::string& command) const {
    std::string line = "DISPLAY=";
    line.append(display_).append(" ").append(command).append(" >/dev/null 2>&1");
    return std::system(line.c_str());
  }

  ~Xvfb() { stop(); }

 private:
  std::string display_;
  pid_t pid_ = -1;
};

class X11BackendTest : public testing::Test {
 protected:
  static constexpr int kWidth = 96;
  static constexpr int kHeight = 64;

  void SetUp() override {
    if (!server_.start(kWidth, kHeight, security_, own_ipc_)) GTEST_SKIP() << "Xvfb could not be started";
  }

  bool security_ = false;
  bool own_ipc_ = false;

  std::unique_ptr<DuplicationBackend> open(std::uint32_t index = 0) {
    auto backend = open_platform_backend(index);
    EXPECT_TRUE(backend.ok()) << (backend.ok() ? "" : backend.error());
    return backend.ok() ? std::move(*backend) : nullptr;
  }

  // Acquires until an outcome other than a timeout, as a bounded wait.
  static FrameInfo acquire_frame(DuplicationBackend& backend) {
    FrameInfo info;
    for (int i = 0; i < 20; ++i) {
      auto outcome = backend.acquire(100, info);
      EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
      if (!outcome.ok()) break;
      if (*outcome == AcquireOutcome::Frame) return info;
    }
    ADD_FAILURE() << "no frame within 2 s";
    return info;
  }

  // The mapped image's pixel at (x, y) as B, G, R: the fourth byte is left
  // to the engine's copy.
  static std::uint32_t pixel(DuplicationBackend& backend, int x, int y) {
    auto mapped = backend.map_image();
    EXPECT_TRUE(mapped.ok());
    if (!mapped.ok()) return 0;
    const std::uint8_t* p = mapped->data + std::size_t(y) * mapped->row_pitch + std::size_t(x) * 4;
    const std::uint32_t value = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    backend.unmap_image();
    return value;
  }

  // Paints bands and spots one by one and two at once; the image always
  // equals the screen as the server has it.
  void check_partial_updates();

  Xvfb server_;
};

TEST_F(X11BackendTest, FirstAcquisitionBringsImageAndPointerThenStillScreenTimesOut) {
  ASSERT_EQ(server_.run("xsetroot -solid '#3366cc'"), 0);
  auto backend = open();
  ASSERT_NE(backend, nullptr);
  const OutputGeometry g = backend->geometry();
  EXPECT_EQ(g.left, 0);
  EXPECT_EQ(g.top, 0);
  EXPECT_EQ(g.right, kWidth);
  EXPECT_EQ(g.bottom, kHeight);

  FrameInfo info;
  auto outcome = backend->acquire(0, info);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_EQ(*outcome, AcquireOutcome::Frame);
  EXPECT_TRUE(info.has_image);
  EXPECT_NE(info.last_mouse_update_time, 0);
  EXPECT_TRUE(info.pointer_visible);
  ASSERT_GT(info.pointer_shape_buffer_size, 0u);
  auto mapped = backend->map_image();
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->row_pitch, kWidth * 4u);
  EXPECT_TRUE(mapped->opaque_fourth_byte);
  backend->unmap_image();
  EXPECT_EQ(pixel(*backend, 0, 0), 0xcc6633u);
  EXPECT_EQ(pixel(*backend, kWidth - 1, kHeight - 1), 0xcc6633u);

  std::vector<std::uint8_t> shape(info.pointer_shape_buffer_size + 16);
  PointerShapeInfo shape_info;
  auto needed = backend->pointer_shape(shape, shape_info);
  ASSERT_TRUE(needed.ok());
  EXPECT_EQ(*needed, info.pointer_shape_buffer_size);
  EXPECT_EQ(shape_info.type, kShapeColor);
  EXPECT_EQ(shape_info.pitch, shape_info.width * 4);
  EXPECT_EQ(std::size_t{shape_info.pitch} * shape_info.height, *needed);
  ASSERT_TRUE(backend->release_frame().ok());

  for (std::uint32_t timeout : {0u, 60u}) {
    const auto start = std::chrono::steady_clock::now();
    outcome = backend->acquire(timeout, info);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, AcquireOutcome::Timeout) << timeout;
    EXPECT_GE(waited, std::chrono::milliseconds(timeout));
    EXPECT_LT(waited, std::chrono::milliseconds(timeout) + 500ms);
  }
}

TEST_F(X11BackendTest, PaintingMovingAndReshapingAreEachReported) {
  ASSERT_EQ(server_.run("xsetroot -solid black"), 0);
  auto backend = open();
  ASSERT_NE(backend, nullptr);
  FrameInfo info = acquire_frame(*backend);
  ASSERT_TRUE(backend->release_frame().ok());

  ASSERT_EQ(server_.run("xsetroot -solid '#102030'"), 0);
  info = acquire_frame(*backend);
  EXPECT_TRUE(info.has_image);
  EXPECT_EQ(pixel(*backend, 5, 5), 0x302010u);
  ASSERT_TRUE(backend->release_frame().ok());

  // The shape's top-left corner, where the engine draws it: the hot spot
  // sits at the pointer's position.
  ASSERT_EQ(server_.run("xsetroot -cursor_name left_ptr"), 0);
  info = acquire_frame(*backend);
  ASSERT_GT(info.pointer_shape_buffer_size, 0u);
  std::vector<std::uint8_t> shape(info.pointer_shape_buffer_size);
  PointerShapeInfo shape_info;
  ASSERT_TRUE(backend->pointer_shape(shape, shape_info).ok());
  ASSERT_TRUE(backend->release_frame().ok());

  ASSERT_EQ(server_.run("xdotool mousemove 40 30"), 0);
  info = acquire_frame(*backend);
  EXPECT_FALSE(info.has_image);  // a pointer move damages nothing
  EXPECT_EQ(info.pointer_shape_buffer_size, 0u);
  EXPECT_NE(info.last_mouse_update_time, 0);
  EXPECT_TRUE(info.pointer_visible);
  EXPECT_EQ(info.pointer_x, 40 - shape_info.hot_x);
  EXPECT_EQ(info.pointer_y, 30 - shape_info.hot_y);
  ASSERT_TRUE(backend->release_frame().ok());

  FrameInfo idle;
  auto outcome = backend->acquire(0, idle);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, AcquireOutcome::Timeout);
}

// Fills rectangles of the root window through a connection of its own, and
// reads the whole screen back the plain way.
class Painter {
 public:
  Painter() : connection_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(connection_); }

  void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t area{x, y, width, height};
    xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &area);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // done
  }

  // B, G, R of every pixel of the screen.
  std::vector<std::uint8_t> screen_bgr(int width, int height) {
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    std::vector<std::uint8_t> bgr;
    if (reply == nullptr) return bgr;
    const std::uint8_t* data = xcb_get_image_data(reply);
    for (int i = 0; i < width * height; ++i) bgr.insert(bgr.end(), data + i * 4, data + i * 4 + 3);
    std::free(reply);
    return bgr;
  }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// Without shared memory, as a server in another IPC namespace forces: the
// same images, in plain replies.
class X11BackendOwnIpcTest : public X11BackendTest {
 protected:
  void SetUp() override {
    own_ipc_ = true;
    X11BackendTest::SetUp();
  }
};

TEST_F(X11BackendTest, PartialUpdatesLeaveTheImageAsTheServerHasIt) { check_partial_updates(); }
TEST_F(X11BackendOwnIpcTest, PartialUpdatesLeaveTheImageAsTheServerHasIt) { check_partial_updates(); }

void X11BackendTest::check_partial_updates() {
  ASSERT_EQ(server_.run("xsetroot -solid '#102030'"), 0);
  auto backend = open();
  ASSERT_NE(backend, nullptr);
  acquire_frame(*backend);
  ASSERT_TRUE(backend->release_frame().ok());

  Painter painter;
  struct Fill {
    std::uint32_t rgb;
    std::int16_t x, y;
    std::uint16_t width, height;
  };
  // Bands at the top, the bottom, in the middle, one row, one column, and
  // two far apart before one acquisition.
  const Fill fills[] = {{0xff0000, 0, 0, 10, 3},   {0x00ff00, 80, 60, 30, 10}, {0x0000ff, 20, 30, 5, 5},
                        {0xffffff, 0, 17, 96, 1},  {0x808080, 50, 0, 1, 64},   {0x123456, 3, 2, 4, 4}};
  for (const Fill& fill : fills) {
    painter.fill(fill.rgb, fill.x, fill.y, fill.width, fill.height);
    const FrameInfo info = acquire_frame(*backend);
    EXPECT_TRUE(info.has_image);
    ASSERT_TRUE(backend->release_frame().ok());
  }
  painter.fill(0xabcdef, 60, 5, 4, 4);
  painter.fill(0xfedcba, 10, 50, 4, 4);
  acquire_frame(*backend);

  auto mapped = backend->map_image();
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->opaque_fourth_byte);
  std::vector<std::uint8_t> ours;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    ours.insert(ours.end(), mapped->data + i * 4, mapped->data + i * 4 + 3);
  }
  backend->unmap_image();
  EXPECT_EQ(ours, painter.screen_bgr(kWidth, kHeight));
}

TEST_F(X11BackendTest, MonitorIndexSelectsRandrMonitorAndPastTheLastFails) {
  // Two side by side monitors on the one screen, listed before the one of
  // the screen's output.
  ASSERT_EQ(server_.run("xrandr --setmonitor left 48/1x64/1+0+0 none"), 0);
  ASSERT_EQ(server_.run("xrandr --setmonitor right 48/1x64/1+48+0 none"), 0);
  auto backend = open(1);
  ASSERT_NE(backend, nullptr);
  const OutputGeometry g = backend->geometry();
  EXPECT_EQ(g.left, 48);
  EXPECT_EQ(g.top, 0);
  EXPECT_EQ(g.right, 96);
  EXPECT_EQ(g.bottom, 64);

  auto past = open_platform_backend(3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "xcb_randr_get_monitors failed: there is no monitor 3, the X screen has 3");
}

TEST_F(X11BackendTest, ScreenShrinkingUnderTheMonitorLosesAccessForGood) {
  auto backend = open();
  ASSERT_NE(backend, nullptr);
  acquire_frame(*backend);
  ASSERT_TRUE(backend->release_frame().ok());
  server_.run("xrandr --fb 48x32");  // complains about the output, resizes all the same
  ASSERT_EQ(server_.run("xsetroot -solid red"), 0);
  FrameInfo info;
  for (int i = 0; i < 2; ++i) {
    auto outcome = backend->acquire(100, info);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, AcquireOutcome::AccessLost);
  }
}

TEST_F(X11BackendTest, ServerGoingAwayIsAnErrorNotACrash) {
  auto backend = open();
  ASSERT_NE(backend, nullptr);
  acquire_frame(*backend);
  ASSERT_TRUE(backend->release_frame().ok());
  server_.stop();
  FrameInfo info;
  for (int i = 0; i < 3; ++i) {  // and stays an error
    auto outcome = backend->acquire(10, info);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find("failed: the connection to the X server was lost"), std::string::npos)
        << outcome.error();
  }
}

class X11BackendSecurityTest : public X11BackendTest {
 protected:
  void SetUp() override {
    security_ = true;
    X11BackendTest::SetUp();
  }
};

TEST_F(X11BackendSecurityTest, RefusedCursorImageGivesAnEmptyShapeNotAnError) {
  auto backend = open();
  ASSERT_NE(backend, nullptr);
  acquire_frame(*backend);
  ASSERT_TRUE(backend->release_frame().ok());
  ASSERT_EQ(server_.run("xsetroot -cursor_name left_ptr"), 0);
  FrameInfo info = acquire_frame(*backend);
  ASSERT_EQ(info.pointer_shape_buffer_size, 4u);
  std::vector<std::uint8_t> shape(4, 0xaa);
  PointerShapeInfo shape_info;
  ASSERT_TRUE(backend->pointer_shape(shape, shape_info).ok());
  EXPECT_EQ(shape, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(shape_info.width, 1u);
}

TEST(X11BackendNoServer, OpeningWithoutServerFails) {
  setenv("DISPLAY", ":239", 1);  // nothing listens there
  auto backend = open_platform_backend(0);
  ASSERT_FALSE(backend.ok());
  EXPECT_EQ(backend.error().rfind("xcb_connect failed: ", 0), 0u) << backend.error();
}

}  // namespace
}  // namespace quillon::capture
