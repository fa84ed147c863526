// The duplication backend on Windows: a Direct3D 11 device on the default
// adapter, the DXGI desktop duplication of one of its outputs, and one
// staging texture that each desktop image is copied into on the device and
// mapped for reading. Failures read "<operation> failed: <description>
// (0x<HRESULT>)".
#if defined(_WIN32)

#include "platform/win32.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "capture/backend.h"

namespace quillon::capture {
namespace {

constexpr HRESULT kAccessLost = static_cast<HRESULT>(0x887A0026);  // DXGI_ERROR_ACCESS_LOST
constexpr HRESULT kWaitTimeout = static_cast<HRESULT>(0x887A0027);  // DXGI_ERROR_WAIT_TIMEOUT

// One counted reference to a COM interface, released once.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    // Without this check a self-move would have reset() release the reference it is about to take
    // back, leaving raw_ pointing at a released object.
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  ~Com() { reset(); }

  void reset() {
    // raw_ is cleared before Release runs, so a second reset(), a later put() or the destructor
    // finds null and never releases the same reference twice.
    if (raw_ != nullptr) std::exchange(raw_, nullptr)->Release();
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For calls that hand out a new reference.
  T** put() {
    reset();
    return &raw_;
  }

  template <class U>
  HRESULT cast(Com<U>& target) const {
    // QueryInterface adds a reference that `target` then owns; raw_ is dereferenced unchecked, so
    // this must hold an interface.
    return raw_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(target.put()));
  }

 private:
  T* raw_ = nullptr;
};

// The system's description of `result` and the code, or the code alone.
std::string hresult_text(HRESULT result) {
  char code[16];
  // "0x%08X" writes ten characters plus the terminator, which fits in 16.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
  wchar_t* wide = nullptr;
  // With ALLOCATE_BUFFER the system allocates the message and stores its address in `wide`, hence
  // the cast of &wide; the length counts wide characters without a terminator.
  const DWORD wide_length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  std::string text;
  if (wide_length > 0) {
    // The first call only measures the UTF-8 size and the second converts into `text`; passing the
    // explicit length keeps the terminator out of the string.
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wide_length), nullptr, 0, nullptr, nullptr);
    if (length > 0) {
      text.resize(static_cast<std::size_t>(length));
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wide_length), text.data(), length, nullptr,
                          nullptr);
    }
  }
  if (wide != nullptr) LocalFree(wide);
  // System messages end in "\r\n".
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  // npos means the text was all whitespace, so everything is erased; "abc.\r\n" becomes "abc.".
  text.erase(end == std::string::npos ? 0 : end + 1);
  // A code the system has no message for yields just the hex code, for example "0x80004005".
  if (text.empty()) return code;
  return text + " (" + code + ")";
}

BackendError failed(const char* operation, HRESULT result) {
  // Callers get "<operation> failed: <message> (0x...)".
  return std::string(operation) + " failed: " + hresult_text(result);
}

std::int32_t saturated(std::int64_t value) {
  // This clamps rather than wraps: 2147483000 + 1000 gives 2147483647, not a negative coordinate.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

class DxgiBackend final : public DuplicationBackend {
 public:
  static BackendResult<std::unique_ptr<DuplicationBackend>> open(std::uint32_t output_index);

  OutputGeometry geometry() const override { return geometry_; }

  BackendResult<AcquireOutcome> acquire(std::uint32_t timeout_ms, FrameInfo& info) override {
    // Resetting `info` first means Timeout and AccessLost return with every field at its default.
    info = FrameInfo{};
    DXGI_OUTDUPL_FRAME_INFO frame{};
    // put() releases a frame resource still held from an earlier acquire, and the new frame's
    // resource lands in resource_.
    const HRESULT result = duplication_->AcquireNextFrame(timeout_ms, &frame, resource_.put());
    if (result == kAccessLost) return AcquireOutcome::AccessLost;
    if (result == kWaitTimeout) return AcquireOutcome::Timeout;
    if (FAILED(result)) return Failure{failed("AcquireNextFrame", result)};
    // has_image follows whether a resource came back, so map_image may only be called when this is
    // true.
    info.has_image = static_cast<bool>(resource_);
    info.last_mouse_update_time = frame.LastMouseUpdateTime.QuadPart;
    info.pointer_visible = frame.PointerPosition.Visible != FALSE;
    // DXGI gives the position on the duplicated output; FrameInfo holds
    // desktop coordinates.
    info.pointer_x = saturated(std::int64_t{frame.PointerPosition.Position.x} + geometry_.left);
    // A pointer at (10, 20) on an output whose left edge is 1920 gives (1930, 20).
    info.pointer_y = saturated(std::int64_t{frame.PointerPosition.Position.y} + geometry_.top);
    // A nonzero size tells the caller to fetch a new shape through pointer_shape with a buffer at
    // least this large.
    info.pointer_shape_buffer_size = frame.PointerShapeBufferSize;
    return AcquireOutcome::Frame;
  }

  // The copy runs on the device; only the staging texture is mapped.
  BackendResult<MappedImage> map_image() override {
    Com<ID3D11Texture2D> texture;
    // This must run between a successful acquire and release_frame, while resource_ holds the
    // frame.
    if (const HRESULT result = resource_.cast(texture); FAILED(result)) {
      return Failure{failed("IDXGIResource::cast<ID3D11Texture2D>", result)};
    }
    // CopyResource needs matching size and format; staging_ was made from the output's desktop
    // size in BGRA, which is why open rejects rotated outputs.
    context_->CopyResource(staging_.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (const HRESULT result = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(result)) {
      return Failure{failed("ID3D11DeviceContext::Map", result)};
    }
    // The pointer stays valid until unmap_image, and rows lie RowPitch bytes apart, which can
    // exceed width * 4.
    return MappedImage{static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch};
  }

  // Each successful map_image must be followed by this before the staging texture is copied into
  // or mapped again.
  void unmap_image() override { context_->Unmap(staging_.get(), 0); }

  BackendResult<std::uint32_t> pointer_shape(std::span<std::uint8_t> buffer, PointerShapeInfo& info) override {
    UINT required = 0;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
    const HRESULT result = duplication_->GetFramePointerShape(static_cast<UINT>(buffer.size()), buffer.data(),
                                                              &required, &shape);
    if (FAILED(result)) return Failure{failed("IDXGIOutputDuplication::GetFramePointerShape", result)};
    info = PointerShapeInfo{shape.Type,     shape.Width,     shape.Height,
                            shape.Pitch,    shape.HotSpot.x, shape.HotSpot.y};
    // `required` is the byte count of the shape now in `buffer`, reported as the shape's size.
    return static_cast<std::uint32_t>(required);
  }

  BackendStatus release_frame() override {
    // Our reference to the frame's resource is dropped before the duplication is told the frame is
    // done.
    resource_.reset();
    if (const HRESULT result = duplication_->ReleaseFrame(); FAILED(result)) {
      return Failure{failed("ReleaseFrame", result)};
    }
    return {};
  }

 private:
  Com<ID3D11Device> device_;
  Com<ID3D11DeviceContext> context_;
  Com<IDXGIOutputDuplication> duplication_;
  Com<ID3D11Texture2D> staging_;
  Com<IDXGIResource> resource_;  // of the acquired frame, until it is released
  OutputGeometry geometry_;
};

BackendResult<std::unique_ptr<DuplicationBackend>> DxgiBackend::open(std::uint32_t output_index) {
  // On any early return below, `backend` is destroyed and its Com members release whatever was
  // already obtained.
  auto backend = std::make_unique<DxgiBackend>();

  // Levels are tried in this order, so the device gets the highest one the hardware supports.
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                      D3D_FEATURE_LEVEL_10_0};
  // A null adapter selects the default adapter; BGRA support matches the staging format used
  // below.
  HRESULT result = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                     levels, static_cast<UINT>(std::size(levels)), D3D11_SDK_VERSION,
                                     backend->device_.put(), nullptr, backend->context_.put());
  if (FAILED(result)) return Failure{failed("D3D11CreateDevice", result)};
  // Success alone is not trusted: a null device or context is reported as its own failure.
  if (!backend->device_) return Failure{BackendError("D3D11CreateDevice returned no device")};
  if (!backend->context_) return Failure{BackendError("D3D11CreateDevice returned no device context")};

  Com<IDXGIDevice> dxgi_device;
  if (result = backend->device_.cast(dxgi_device); FAILED(result)) {
    return Failure{failed("ID3D11Device::cast<IDXGIDevice>", result)};
  }
  Com<IDXGIAdapter> adapter;
  if (result = dxgi_device->GetAdapter(adapter.put()); FAILED(result)) {
    return Failure{failed("IDXGIDevice::GetAdapter", result)};
  }
  Com<IDXGIOutput> output;
  // The output index counts the default adapter's outputs only, and EnumOutputs fails for an index
  // past the last one.
  if (result = adapter->EnumOutputs(output_index, output.put()); FAILED(result)) {
    return Failure{failed("IDXGIAdapter::EnumOutputs", result)};
  }
  Com<IDXGIOutput1> output1;
  if (result = output.cast(output1); FAILED(result)) {
    return Failure{failed("IDXGIOutput::cast<IDXGIOutput1>", result)};
  }
  // The duplication is tied to this device, so frames it hands out can be copied with context_.
  if (result = output1->DuplicateOutput(backend->device_.get(), backend->duplication_.put()); FAILED(result)) {
    return Failure{failed("IDXGIOutput1::DuplicateOutput", result)};
  }
  DXGI_OUTPUT_DESC description{};
  if (result = output->GetDesc(&description); FAILED(result)) {
    return Failure{failed("IDXGIOutput::GetDesc", result)};
  }
  // A rotated output's duplicated surface is not shaped like its desktop
  // area, and the staging copy would silently do nothing.
  if (description.Rotation != DXGI_MODE_ROTATION_IDENTITY && description.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED) {
    return Failure{BackendError("Selected desktop output is rotated; rotated outputs cannot be captured")};
  }
  const RECT& area = description.DesktopCoordinates;
  // 64-bit arithmetic avoids overflow: left -1920 and right 0 give width 1920.
  const std::int64_t width = std::int64_t{area.right} - area.left;
  const std::int64_t height = std::int64_t{area.bottom} - area.top;
  if (width < 1 || height < 1) {
    return Failure{BackendError("Selected desktop output has no captureable dimensions")};
  }
  backend->geometry_ = {area.left, area.top, area.right, area.bottom};

  D3D11_TEXTURE2D_DESC staging{};
  // width is at least 1 here and is a difference of two 32-bit values, so it fits in a UINT.
  staging.Width = static_cast<UINT>(width);
  staging.Height = static_cast<UINT>(height);
  staging.MipLevels = 1;
  staging.ArraySize = 1;
  staging.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  staging.SampleDesc.Count = 1;
  staging.SampleDesc.Quality = 0;
  // A staging texture cannot be bound for drawing; it can only be copied into on the device and
  // mapped for CPU reads.
  staging.Usage = D3D11_USAGE_STAGING;
  staging.BindFlags = 0;
  staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  staging.MiscFlags = 0;
  if (result = backend->device_->CreateTexture2D(&staging, nullptr, backend->staging_.put()); FAILED(result)) {
    return Failure{failed("ID3D11Device::CreateTexture2D", result)};
  }
  if (!backend->staging_) return Failure{BackendError("ID3D11Device::CreateTexture2D returned no texture")};
  return std::unique_ptr<DuplicationBackend>(std::move(backend));
}

}  // namespace

BackendResult<std::unique_ptr<DuplicationBackend>> open_platform_backend(std::uint32_t output_index) {
  // Entry point named the same as the X11 backend's, so the caller opens whichever backend was
  // built for the platform.
  return DxgiBackend::open(output_index);
}

}  // namespace quillon::capture

#endif  // _WIN32
