// The duplication backend on X11, through xcb: the image of one RandR
// monitor comes from the server into shared memory (MIT-SHM), or in plain
// replies where the server cannot attach this process's memory; DAMAGE says
// when the screen changed so that a still screen costs no copy, and XFixes
// brings the pointer image (the server draws it into no capture) and tells
// when it changes. Errors read "<xcb call> failed: <text>". The platform's
// own calls (shared memory, waiting on the connection) are in platform/shm.h.
#if !defined(_WIN32)

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/backend.h"
#include "capture/x11_pixels.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/shm.h"

namespace quillon::capture {
namespace {

// The xcb libraries are loaded when the first capture opens, not with the
// module: it then imports on machines without X libraries (servers run
// calling clients too), and only a capture needs them.
enum XcbLibrary : std::size_t { kXcb, kXcbShm, kXcbXfixes, kXcbRandr, kXcbDamage };
constexpr const char* kXcbLibraryNames[] = {"libxcb.so.1", "libxcb-shm.so.0", "libxcb-xfixes.so.0",
                                            "libxcb-randr.so.0", "libxcb-damage.so.0"};

// Every xcb function and extension this file uses, with its library.
#define QUILLON_XCB_FUNCTIONS(X)                                                              \
  X(kXcb, xcb_connect) X(kXcb, xcb_disconnect) X(kXcb, xcb_connection_has_error)              \
  X(kXcb, xcb_get_setup) X(kXcb, xcb_setup_roots_iterator) X(kXcb, xcb_screen_next)           \
  X(kXcb, xcb_setup_pixmap_formats_iterator) X(kXcb, xcb_format_next)                         \
  X(kXcb, xcb_screen_allowed_depths_iterator) X(kXcb, xcb_depth_next)                         \
  X(kXcb, xcb_depth_visuals_iterator) X(kXcb, xcb_visualtype_next)                            \
  X(kXcb, xcb_get_extension_data) X(kXcb, xcb_prefetch_extension_data)                        \
  X(kXcb, xcb_generate_id) X(kXcb, xcb_request_check) X(kXcb, xcb_poll_for_event)             \
  X(kXcb, xcb_flush) X(kXcb, xcb_get_file_descriptor) X(kXcb, xcb_query_pointer)              \
  X(kXcb, xcb_query_pointer_reply) X(kXcb, xcb_get_image) X(kXcb, xcb_get_image_reply)        \
  X(kXcb, xcb_get_image_data) X(kXcb, xcb_get_image_data_length)                              \
  X(kXcbShm, xcb_shm_query_version) X(kXcbShm, xcb_shm_query_version_reply)                   \
  X(kXcbShm, xcb_shm_attach_checked) X(kXcbShm, xcb_shm_detach) X(kXcbShm, xcb_shm_get_image) \
  X(kXcbShm, xcb_shm_get_image_reply)                                                         \
  X(kXcbXfixes, xcb_xfixes_query_version) X(kXcbXfixes, xcb_xfixes_query_version_reply)       \
  X(kXcbXfixes, xcb_xfixes_select_cursor_input_checked)                                       \
  X(kXcbXfixes, xcb_xfixes_get_cursor_image) X(kXcbXfixes, xcb_xfixes_get_cursor_image_reply) \
  X(kXcbXfixes, xcb_xfixes_get_cursor_image_cursor_image)                                     \
  X(kXcbXfixes, xcb_xfixes_get_cursor_image_cursor_image_length)                              \
  X(kXcbRandr, xcb_randr_query_version) X(kXcbRandr, xcb_randr_query_version_reply)           \
  X(kXcbRandr, xcb_randr_get_monitors) X(kXcbRandr, xcb_randr_get_monitors_reply)             \
  X(kXcbRandr, xcb_randr_get_monitors_monitors_iterator) X(kXcbRandr, xcb_randr_monitor_info_next) \
  X(kXcbRandr, xcb_randr_get_screen_resources_current)                                        \
  X(kXcbRandr, xcb_randr_get_screen_resources_current_reply)                                  \
  X(kXcbRandr, xcb_randr_get_screen_resources_current_crtcs)                                  \
  X(kXcbRandr, xcb_randr_get_screen_resources_current_crtcs_length)                           \
  X(kXcbRandr, xcb_randr_get_crtc_info) X(kXcbRandr, xcb_randr_get_crtc_info_reply)           \
  X(kXcbDamage, xcb_damage_query_version) X(kXcbDamage, xcb_damage_query_version_reply)       \
  X(kXcbDamage, xcb_damage_create_checked) X(kXcbDamage, xcb_damage_destroy)                  \
  X(kXcbDamage, xcb_damage_subtract) X(kXcbDamage, xcb_damage_subtract_checked)
#define QUILLON_XCB_EXTENSIONS(X)                                                              \
  X(kXcbShm, xcb_shm_id) X(kXcbXfixes, xcb_xfixes_id) X(kXcbRandr, xcb_randr_id)              \
  X(kXcbDamage, xcb_damage_id)

// Each pointer bears the name of what it points to and hides it here, so the
// code below reads as plain xcb calls; an extension is its record's address.
// Set once, by load_xcb(), before any backend exists.
#define QUILLON_XCB_FUNCTION(library, name) decltype(&::name) name = nullptr;
#define QUILLON_XCB_EXTENSION(library, name) xcb_extension_t* name = nullptr;
QUILLON_XCB_FUNCTIONS(QUILLON_XCB_FUNCTION)
QUILLON_XCB_EXTENSIONS(QUILLON_XCB_EXTENSION)
#undef QUILLON_XCB_FUNCTION
#undef QUILLON_XCB_EXTENSION

// Loads the libraries and looks every name up, once per process; empty when
// all are there, else what is missing.
const std::string& load_xcb() {
  static const std::string missing = [] {
    std::vector<platform::SharedLibrary> libraries;
    for (const char* name : kXcbLibraryNames) {
      auto loaded = platform::SharedLibrary::load(name);
      if (!loaded) {
        return std::string("Desktop capture needs the X library ") + name + ", which could not be loaded: " +
               loaded.error();
      }
      libraries.push_back(*loaded);
    }
    std::string absent;
    auto bind = [&](XcbLibrary library, const char* symbol, auto& target) {
      void* address = libraries[library].find(symbol);
      if (address == nullptr && absent.empty()) {
        absent = std::string("Desktop capture needs ") + symbol + " from the X library " + kXcbLibraryNames[library] +
                 ", which does not have it";
      }
      static_assert(sizeof target == sizeof address);
      std::memcpy(&target, &address, sizeof address);
    };
#define QUILLON_XCB_BIND(library, name) bind(library, #name, name);
    QUILLON_XCB_FUNCTIONS(QUILLON_XCB_BIND)
    QUILLON_XCB_EXTENSIONS(QUILLON_XCB_BIND)
#undef QUILLON_XCB_BIND
    return absent;
  }();
  return missing;
}

// How often a waiting acquisition looks at the pointer: motion comes with no
// event that every client can select, so it is asked for.
constexpr std::uint32_t kPointerPollMs = 8;

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

BackendError failed(const char* operation, const std::string& text) {
  return std::string(operation) + " failed: " + text;
}

std::string connection_error_text(int code) {
  const char* text = "the connection to the X server failed";
  switch (code) {
    case XCB_CONN_ERROR: text = "the connection to the X server was lost"; break;
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: text = "an extension is not supported"; break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: text = "out of memory"; break;
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: text = "a request was longer than the server accepts"; break;
    case XCB_CONN_CLOSED_PARSE_ERR: text = "the display name could not be parsed"; break;
    case XCB_CONN_CLOSED_INVALID_SCREEN: text = "the display has no such screen"; break;
    default: break;
  }
  return std::string(text) + " (xcb error " + std::to_string(code) + ")";
}

std::string x_error_text(const xcb_generic_error_t& error) {
  static constexpr const char* kCoreNames[] = {
      nullptr,     "BadRequest", "BadValue",  "BadWindow",   "BadPixmap",         "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",  "BadDrawable", "BadAccess",         "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",   "BadLength",         "BadImplementation"};
  std::string text;
  if (error.error_code < std::size(kCoreNames) && kCoreNames[error.error_code] != nullptr) {
    text = std::string(kCoreNames[error.error_code]) + " ";
  }
  return text + "(X error " + std::to_string(error.error_code) + ", request " +
         std::to_string(error.major_code) + "." + std::to_string(error.minor_code) + ")";
}

// X coordinates and sizes in requests are 16-bit; images are asked for with
// signed positions.
constexpr std::uint32_t kLargestScreenSide = 32767;

// A reply or the failure of `operation`: the X error when the server refused
// the request, else the broken connection. `error` is read here, after the
// reply call beside it in the argument list has set it.
template <class T>
BackendResult<Reply<T>> take_reply(xcb_connection_t* connection, const char* operation, T* reply,
                                   xcb_generic_error_t*& error) {
  Reply<T> owned(reply);
  if (error != nullptr) {
    const std::string text = x_error_text(*error);
    std::free(std::exchange(error, nullptr));
    return Failure{failed(operation, text)};
  }
  if (!owned) return Failure{failed(operation, connection_error_text(xcb_connection_has_error(connection)))};
  return owned;
}

// Whether an image reply came whole: false when the area asked for is no
// longer on the screen (BadMatch); the failure of `operation` for another
// error, a lost connection, or fewer than `size` bytes.
template <class T, class Length>
BackendResult<bool> image_arrived(xcb_connection_t* connection, const char* operation, Reply<T>& reply,
                                  xcb_generic_error_t* error, std::size_t size, Length length) {
  if (error != nullptr && error->error_code == XCB_MATCH) {
    std::free(error);
    return false;
  }
  auto taken = take_reply(connection, operation, reply.release(), error);
  if (!taken) return Failure{std::move(taken.error())};
  reply = std::move(*taken);
  const auto got = length(*reply);
  if (got < 0 || static_cast<std::size_t>(got) < size) {
    return Failure{failed(operation, "the server returned " + std::to_string(got) + " bytes for " +
                                         std::to_string(size))};
  }
  return true;
}

BackendStatus check_void(xcb_connection_t* connection, const char* operation, xcb_void_cookie_t cookie) {
  if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
    const std::string text = x_error_text(*error);
    std::free(error);
    return Failure{failed(operation, text)};
  }
  if (const int code = xcb_connection_has_error(connection)) {
    return Failure{failed(operation, connection_error_text(code))};
  }
  return {};
}

struct Connection {
  xcb_connection_t* raw = nullptr;
  ~Connection() {
    if (raw != nullptr) xcb_disconnect(raw);
  }
};

struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// Rows of the monitor, top included, bottom not.
struct Rows {
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  bool empty() const { return bottom <= top; }
  void add(Rows other) {
    if (other.empty()) return;
    if (empty()) {
      *this = other;
      return;
    }
    top = std::min(top, other.top);
    bottom = std::max(bottom, other.bottom);
  }
};

// The monitor's rows that `area` (screen coordinates) touches.
Rows rows_touched(const xcb_rectangle_t& area, const Monitor& monitor) {
  const std::int64_t left = std::max<std::int64_t>(area.x, monitor.x);
  const std::int64_t top = std::max<std::int64_t>(area.y, monitor.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.width,
                                                    std::int64_t{monitor.x} + monitor.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.height,
                                                     std::int64_t{monitor.y} + monitor.height);
  if (left >= right || top >= bottom) return {};
  return {static_cast<std::uint32_t>(top - monitor.y), static_cast<std::uint32_t>(bottom - monitor.y)};
}

BackendResult<std::vector<Monitor>> list_monitors(xcb_connection_t* c, const xcb_screen_t& screen) {
  std::vector<Monitor> monitors;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, xcb_randr_id);
  if (randr != nullptr && randr->present) {
    xcb_generic_error_t* error = nullptr;
    auto version = take_reply(c, "xcb_randr_query_version",
                              xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error),
                              error);
    if (!version) return Failure{std::move(version.error())};
    const bool has_monitors = (*version)->major_version > 1 || (*version)->minor_version >= 5;
    if (has_monitors) {
      auto reply = take_reply(
          c, "xcb_randr_get_monitors",
          xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen.root, 1), &error), error);
      if (!reply) return Failure{std::move(reply.error())};
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        monitors.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
      }
    } else {
      // Before monitors existed, each lit CRTC shows one.
      auto resources = take_reply(c, "xcb_randr_get_screen_resources_current",
                                  xcb_randr_get_screen_resources_current_reply(
                                      c, xcb_randr_get_screen_resources_current(c, screen.root), &error),
                                  error);
      if (!resources) return Failure{std::move(resources.error())};
      const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources->get());
      const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources->get());
      for (int i = 0; i < count; ++i) {
        auto crtc = take_reply(c, "xcb_randr_get_crtc_info",
                               xcb_randr_get_crtc_info_reply(
                                   c, xcb_randr_get_crtc_info(c, crtcs[i], (*resources)->config_timestamp),
                                   &error),
                               error);
        if (!crtc) return Failure{std::move(crtc.error())};
        if ((*crtc)->mode != XCB_NONE) monitors.push_back({(*crtc)->x, (*crtc)->y, (*crtc)->width, (*crtc)->height});
      }
    }
  }
  // A server without RandR (or without lit outputs) shows the whole screen.
  if (monitors.empty()) monitors.push_back({0, 0, screen.width_in_pixels, screen.height_in_pixels});
  return monitors;
}

// The root window must hold 32-bit little-endian pixels with blue in the low
// byte, the layout the frame has.
bool root_is_bgrx(const xcb_setup_t& setup, const xcb_screen_t& screen) {
  if (setup.image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (screen.root_depth != 24 && screen.root_depth != 32) return false;
  bool bits_ok = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(&setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen.root_depth) bits_ok = it.data->bits_per_pixel == 32;
  }
  if (!bits_ok) return false;
  for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0; xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0; xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen.root_visual) {
        return visual.data->red_mask == 0xff0000 && visual.data->green_mask == 0xff00 &&
               visual.data->blue_mask == 0xff;
      }
    }
  }
  return false;
}

class X11Backend final : public DuplicationBackend {
 public:
  static BackendResult<std::unique_ptr<DuplicationBackend>> open(std::uint32_t output_index);

  ~X11Backend() override {
    xcb_connection_t* c = connection_.raw;
    if (c != nullptr && xcb_connection_has_error(c) == 0) {
      if (damage_ != XCB_NONE) xcb_damage_destroy(c, damage_);
      if (shm_attached_) xcb_shm_detach(c, shm_seg_);
      xcb_flush(c);
    }
  }

  OutputGeometry geometry() const override {
    return {monitor_.x, monitor_.y, std::int64_t{monitor_.x} + monitor_.width,
            std::int64_t{monitor_.y} + monitor_.height};
  }

  BackendResult<AcquireOutcome> acquire(std::uint32_t timeout_ms, FrameInfo& info) override;

  BackendResult<MappedImage> map_image() override {
    if (!image_ready_) return Failure{failed("xcb_get_image", "no image was acquired")};
    // Depth 24 leaves the fourth byte undefined; the frame is opaque.
    return MappedImage{shm_attached_ ? segment_.data() : plain_image_.data(), monitor_.width * 4, true};
  }
  void unmap_image() override {}

  BackendResult<std::uint32_t> pointer_shape(std::span<std::uint8_t> buffer, PointerShapeInfo& info) override {
    const std::size_t needed = pointer_.pixels.size();
    if (buffer.size() < needed) {
      return Failure{failed("xcb_xfixes_get_cursor_image", "the shape buffer is too small")};
    }
    std::copy(pointer_.pixels.begin(), pointer_.pixels.end(), buffer.begin());
    info = pointer_.info;
    return static_cast<std::uint32_t>(needed);
  }

  BackendStatus release_frame() override {
    image_ready_ = false;
    return {};
  }

 private:
  // Asks for the pointer, then takes in the events: the reply comes after
  // every event of what the server did before it, so drawing that another
  // client finished before this call is seen by it. True when the pointer
  // moved.
  BackendResult<bool> look() {
    auto moved = poll_pointer();
    if (!moved) return moved;
    if (auto drained = drain_events(); !drained) return Failure{std::move(drained.error())};
    return moved;
  }
  // Opening, one step each.
  BackendStatus connect();
  BackendStatus check_extensions();
  BackendStatus choose_monitor(std::uint32_t output_index);
  BackendStatus share_memory();
  BackendStatus select_events();

  BackendStatus drain_events();
  // Asks where the pointer is; true when it moved or crossed screens.
  BackendResult<bool> poll_pointer();
  BackendStatus fetch_cursor();
  // False when the monitor's area is no longer on the screen (it shrank).
  BackendResult<bool> fetch_image();

  Connection connection_;
  const xcb_screen_t* screen_ = nullptr;  // in the connection's setup
  xcb_window_t root_ = XCB_NONE;
  Monitor monitor_;
  platform::SharedSegment segment_;
  xcb_shm_seg_t shm_seg_ = XCB_NONE;
  bool shm_attached_ = false;
  // Without shared memory: the image, filled from the replies, which come
  // on a connection of their own that selects no events. The server may
  // put an event of this connection's damage inside a large image reply
  // while another client draws, which breaks the stream apart.
  std::vector<std::uint8_t> plain_image_;
  Connection image_connection_;
  xcb_damage_damage_t damage_ = XCB_NONE;
  std::uint8_t damage_event_ = 0;
  std::uint8_t xfixes_event_ = 0;

  bool first_ = true;
  // What the damage events reported since the last image: those rows are
  // read again, the others stay as the shared memory holds them. An event
  // that left the server before the last read counts too: its area may have
  // been drawn outside the rows then read.
  Rows damaged_;
  bool cursor_changed_ = false;
  bool image_ready_ = false;
  bool lost_ = false;

  std::int32_t root_x_ = 0, root_y_ = 0;
  bool on_screen_ = false;
  PointerImage pointer_;
};

BackendResult<std::unique_ptr<DuplicationBackend>> X11Backend::open(std::uint32_t output_index) {
  if (const std::string& missing = load_xcb(); !missing.empty()) return Failure{missing};
  auto backend = std::make_unique<X11Backend>();
  BackendStatus opened = backend->connect();
  if (opened) opened = backend->check_extensions();
  if (opened) opened = backend->choose_monitor(output_index);
  if (opened) opened = backend->share_memory();
  if (opened) opened = backend->select_events();
  if (!opened) return Failure{std::move(opened.error())};
  return std::unique_ptr<DuplicationBackend>(std::move(backend));
}

// The display of $DISPLAY, its screen, and whether that screen's pixels and
// size can be captured.
BackendStatus X11Backend::connect() {
  int screen_number = 0;
  connection_.raw = xcb_connect(nullptr, &screen_number);
  xcb_connection_t* c = connection_.raw;
  if (const int code = xcb_connection_has_error(c)) {
    const char* display = std::getenv("DISPLAY");
    return Failure{failed("xcb_connect", connection_error_text(code) + " on display \"" +
                                             (display != nullptr ? display : "") + "\"")};
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return Failure{failed("xcb_connect", connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN))};
  screen_ = screens.data;
  root_ = screen_->root;
  if (!root_is_bgrx(*setup, *screen_)) {
    return Failure{BackendError("X screen pixel format is not 32-bit BGRX (root depth " +
                                std::to_string(screen_->root_depth) + ")")};
  }
  if (screen_->width_in_pixels > kLargestScreenSide || screen_->height_in_pixels > kLargestScreenSide) {
    return Failure{BackendError("X screen is " + std::to_string(screen_->width_in_pixels) + "x" +
                                std::to_string(screen_->height_in_pixels) + " pixels; capture handles at most " +
                                std::to_string(kLargestScreenSide) + " in each direction")};
  }
  return {};
}

// DAMAGE and XFixes are needed; MIT-SHM is used when the server has it.
BackendStatus X11Backend::check_extensions() {
  xcb_connection_t* c = connection_.raw;
  xcb_prefetch_extension_data(c, xcb_shm_id);
  xcb_prefetch_extension_data(c, xcb_randr_id);
  const std::pair<xcb_extension_t*, const char*> needed[] = {{xcb_damage_id, "DAMAGE"}, {xcb_xfixes_id, "XFIXES"}};
  for (const auto& [extension, name] : needed) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    if (data == nullptr || !data->present) {
      return Failure{failed("xcb_query_extension", std::string("the X server has no ") + name + " extension")};
    }
  }
  xcb_generic_error_t* error = nullptr;
  auto damage_version = take_reply(
      c, "xcb_damage_query_version",
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &error), error);
  if (!damage_version) return Failure{std::move(damage_version.error())};
  auto xfixes_version = take_reply(
      c, "xcb_xfixes_query_version",
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), &error), error);
  if (!xfixes_version) return Failure{std::move(xfixes_version.error())};
  damage_event_ = xcb_get_extension_data(c, xcb_damage_id)->first_event;
  xfixes_event_ = xcb_get_extension_data(c, xcb_xfixes_id)->first_event;
  return {};
}

// The RandR monitor `output_index`, cut to the part of it on the screen:
// only that part can be read.
BackendStatus X11Backend::choose_monitor(std::uint32_t output_index) {
  auto monitors = list_monitors(connection_.raw, *screen_);
  if (!monitors) return Failure{std::move(monitors.error())};
  if (output_index >= monitors->size()) {
    return Failure{failed("xcb_randr_get_monitors", "there is no monitor " + std::to_string(output_index) +
                                                        ", the X screen has " +
                                                        std::to_string(monitors->size()))};
  }
  Monitor m = (*monitors)[output_index];
  const std::int64_t left = std::max<std::int64_t>(m.x, 0);
  const std::int64_t top = std::max<std::int64_t>(m.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{m.x} + m.width, screen_->width_in_pixels);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{m.y} + m.height, screen_->height_in_pixels);
  if (right <= left || bottom <= top) {
    return Failure{BackendError("Selected desktop output has no captureable dimensions")};
  }
  monitor_ = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
  return {};
}

// A segment the server writes images into. Where it cannot attach it (no
// MIT-SHM, or a server in another IPC namespace, as in a container that
// shares only the X socket), images come in plain replies: one more copy
// through the socket per image.
BackendStatus X11Backend::share_memory() {
  xcb_connection_t* c = connection_.raw;
  const std::size_t image_size = std::size_t{monitor_.width} * monitor_.height * 4;
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, xcb_shm_id);
  if (shm != nullptr && shm->present) {
    xcb_generic_error_t* error = nullptr;
    auto version = take_reply(c, "xcb_shm_query_version",
                              xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &error), error);
    if (!version) return Failure{std::move(version.error())};
    if (auto segment = platform::SharedSegment::create(image_size)) {
      const xcb_shm_seg_t id = xcb_generate_id(c);
      auto attached = check_void(c, "xcb_shm_attach", xcb_shm_attach_checked(c, id, segment->id(), 0));
      if (const int code = xcb_connection_has_error(c)) {
        return Failure{failed("xcb_shm_attach", connection_error_text(code))};
      }
      if (attached) {
        segment_ = std::move(*segment);
        shm_seg_ = id;
        shm_attached_ = true;
        if (auto removed = segment_.remove_when_detached(); !removed) {
          return Failure{failed("shmctl", removed.error().message())};
        }
        return {};
      }
    }
  }
  image_connection_.raw = xcb_connect(nullptr, nullptr);
  if (const int code = xcb_connection_has_error(image_connection_.raw)) {
    return Failure{failed("xcb_connect", connection_error_text(code))};
  }
  plain_image_.resize(image_size);
  return {};
}

// One damage event whenever the damaged area grows (taking the image empties
// it), and one XFixes event whenever the cursor changes.
BackendStatus X11Backend::select_events() {
  xcb_connection_t* c = connection_.raw;
  damage_ = xcb_generate_id(c);
  if (auto created = check_void(c, "xcb_damage_create",
                                xcb_damage_create_checked(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX));
      !created) {
    damage_ = XCB_NONE;
    return Failure{std::move(created.error())};
  }
  return check_void(c, "xcb_xfixes_select_cursor_input",
                    xcb_xfixes_select_cursor_input_checked(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR));
}

BackendStatus X11Backend::drain_events() {
  xcb_connection_t* c = connection_.raw;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
      damaged_.add(rows_touched(notify->area, monitor_));
    } else if (type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
      cursor_changed_ = true;
    }
    // Errors of unchecked requests land here too; the checked calls report
    // what matters.
    std::free(event);
  }
  if (const int code = xcb_connection_has_error(c)) {
    return Failure{failed("xcb_poll_for_event", connection_error_text(code))};
  }
  return {};
}

BackendResult<bool> X11Backend::poll_pointer() {
  xcb_connection_t* c = connection_.raw;
  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(c, "xcb_query_pointer",
                          xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), &error), error);
  if (!reply) return Failure{std::move(reply.error())};
  const bool on_screen = (*reply)->same_screen != 0;
  const bool moved = on_screen != on_screen_ || (*reply)->root_x != root_x_ || (*reply)->root_y != root_y_;
  // The server tells no cursor change when the pointer crosses screens, and
  // the shape fetched while it was away is the other screen's.
  if (on_screen && !on_screen_) cursor_changed_ = true;
  on_screen_ = on_screen;
  root_x_ = (*reply)->root_x;
  root_y_ = (*reply)->root_y;
  return moved;
}

BackendStatus X11Backend::fetch_cursor() {
  xcb_connection_t* c = connection_.raw;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error));
  if (error != nullptr) {
    // The server refuses the image of a cursor whose client is gone when its
    // SECURITY extension is on (BadAccess): capture goes on without a pointer.
    std::free(error);
    set_pointer_image(pointer_, 0, 0, 0, 0, nullptr);
    return {};
  }
  if (!reply) return Failure{failed("xcb_xfixes_get_cursor_image", connection_error_text(xcb_connection_has_error(c)))};
  const xcb_xfixes_get_cursor_image_reply_t& image = *reply;
  const int length = xcb_xfixes_get_cursor_image_cursor_image_length(&image);
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (length < 0 || static_cast<std::size_t>(length) < pixels) {
    return Failure{failed("xcb_xfixes_get_cursor_image", "the cursor image is shorter than its size")};
  }
  set_pointer_image(pointer_, image.width, image.height, image.xhot, image.yhot,
                    xcb_xfixes_get_cursor_image_cursor_image(&image));
  return {};
}

BackendResult<bool> X11Backend::fetch_image() {
  xcb_connection_t* c = connection_.raw;
  // The first image is whole; later ones renew the damaged rows, whole rows
  // so that they land in place.
  const Rows rows = first_ ? Rows{0, monitor_.height} : damaged_;
  // Empty the damage first: what is drawn after this request notifies anew.
  // The plain image is read on the other connection: only a round trip
  // makes sure the server emptied the damage before it reads the image.
  damaged_ = {};
  if (!shm_attached_) {
    auto emptied = check_void(c, "xcb_damage_subtract", xcb_damage_subtract_checked(c, damage_, XCB_NONE, XCB_NONE));
    if (!emptied) return Failure{std::move(emptied.error())};
  } else {
    xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
  }
  const std::size_t stride = std::size_t{monitor_.width} * 4;
  const std::size_t offset = rows.top * stride;
  const std::size_t size = (rows.bottom - rows.top) * stride;
  const auto x = static_cast<std::int16_t>(monitor_.x);
  const auto y = static_cast<std::int16_t>(monitor_.y + static_cast<std::int32_t>(rows.top));
  const auto width = static_cast<std::uint16_t>(monitor_.width);
  const auto height = static_cast<std::uint16_t>(rows.bottom - rows.top);
  xcb_generic_error_t* error = nullptr;
  if (shm_attached_) {
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, root_, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_,
                          static_cast<std::uint32_t>(offset)),
        &error));
    return image_arrived(c, "xcb_shm_get_image", reply, error, size, [](const auto& r) { return r.size; });
  }
  xcb_connection_t* images = image_connection_.raw;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      images, xcb_get_image(images, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, width, height, ~0u), &error));
  auto arrived = image_arrived(images, "xcb_get_image", reply, error, size,
                               [](const auto& r) { return xcb_get_image_data_length(&r); });
  if (!arrived || !*arrived) return arrived;
  std::memcpy(plain_image_.data() + offset, xcb_get_image_data(reply.get()), size);
  return true;
}

BackendResult<AcquireOutcome> X11Backend::acquire(std::uint32_t timeout_ms, FrameInfo& info) {
  info = FrameInfo{};
  image_ready_ = false;
  if (lost_) return AcquireOutcome::AccessLost;
  auto moved = look();
  if (!moved) return Failure{std::move(moved.error())};
  bool pointer_moved = *moved;

  const platform::Nanos deadline = platform::monotonic_now() + std::chrono::milliseconds(timeout_ms);
  while (!first_ && damaged_.empty() && !cursor_changed_ && !pointer_moved) {
    const platform::Nanos left = deadline - platform::monotonic_now();
    if (left.count() <= 0) return AcquireOutcome::Timeout;
    const auto left_ms = static_cast<std::uint32_t>((left.count() + 999'999) / 1'000'000);
    auto readable = platform::wait_readable(xcb_get_file_descriptor(connection_.raw),
                                            std::min(left_ms, kPointerPollMs));
    if (!readable) return Failure{failed("poll", readable.error().message())};
    moved = look();
    if (!moved) return Failure{std::move(moved.error())};
    pointer_moved = *moved;
  }

  const bool new_shape = first_ || cursor_changed_;
  if (new_shape) {
    cursor_changed_ = false;
    if (auto fetched = fetch_cursor(); !fetched) return Failure{std::move(fetched.error())};
    info.pointer_shape_buffer_size = static_cast<std::uint32_t>(pointer_.pixels.size());
  }
  if (first_ || !damaged_.empty()) {
    auto fetched = fetch_image();
    if (!fetched) return Failure{std::move(fetched.error())};
    // As on Windows after a mode change: this capture is over for good.
    if (!*fetched) {
      lost_ = true;
      return AcquireOutcome::AccessLost;
    }
    info.has_image = true;
    image_ready_ = true;
  }
  // A new shape moves its top-left corner with its hot spot.
  if (first_ || pointer_moved || new_shape) {
    info.last_mouse_update_time = std::max<std::int64_t>(platform::monotonic_now().count(), 1);
    info.pointer_visible = on_screen_;
    info.pointer_x = root_x_ - pointer_.info.hot_x;
    info.pointer_y = root_y_ - pointer_.info.hot_y;
  }
  first_ = false;
  return AcquireOutcome::Frame;
}

}  // namespace

BackendResult<std::unique_ptr<DuplicationBackend>> open_platform_backend(std::uint32_t output_index) {
  return X11Backend::open(output_index);
}

}  // namespace quillon::capture

#endif  // !_WIN32
