#include "sound/directsound/directsound_library_win.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/bounded_call.h"
#include "platform/bounds.h"

namespace chime::directsound {
namespace {

constexpr wchar_t kLibraryName[] = L"DSOUND.DLL";
constexpr char kCreateFunction[] = "DirectSoundCreate";
constexpr wchar_t kWindowClass[] = L"MultimediaBase Class";

using CreateFunction = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);

struct LibraryFreer {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueLibrary =
    std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

struct WindowDestroyer {
  void operator()(HWND window) const { DestroyWindow(window); }
};
using UniqueWindow =
    std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

class WindowClass {
 public:
  WindowClass() = default;
  explicit WindowClass(HINSTANCE instance) : instance_(instance) {}
  WindowClass(WindowClass&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)) {}
  WindowClass& operator=(WindowClass&& other) noexcept {
    std::swap(instance_, other.instance_);
    return *this;
  }
  ~WindowClass() {
    if (instance_ != nullptr) UnregisterClassW(kWindowClass, instance_);
  }
  bool registered() const { return instance_ != nullptr; }

 private:
  HINSTANCE instance_ = nullptr;
};

// Declared in the order of opening, so that the members go in the reverse
// one: every COM object, then the window, the class and the library.
struct Backend {
  UniqueLibrary library;
  WindowClass window_class;
  UniqueWindow window;
  ComPtr<IDirectSound> direct_sound;
};

std::optional<Backend> backend;

// A release of DirectSound that has not returned yet.
ThreadCount release_threads;

std::optional<Backend> LoadAndOpen() {
  Backend result;
  result.library.reset(LoadLibraryW(kLibraryName));
  if (!result.library) return std::nullopt;
  const auto create = reinterpret_cast<CreateFunction>(reinterpret_cast<void*>(
      GetProcAddress(result.library.get(), kCreateFunction)));
  if (create == nullptr) return std::nullopt;

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0) return std::nullopt;
  result.window_class = WindowClass(instance);
  // Never shown: it exists only to carry the cooperative level.
  result.window.reset(CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 1,
                                      1, nullptr, nullptr, instance, nullptr));
  if (!result.window) return std::nullopt;

  IDirectSound* direct_sound = nullptr;
  if (FAILED(create(nullptr, &direct_sound, nullptr)) ||
      direct_sound == nullptr) {
    return std::nullopt;
  }
  result.direct_sound.reset(direct_sound);
  if (FAILED(result.direct_sound->SetCooperativeLevel(result.window.get(),
                                                      DSSCL_PRIORITY))) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

bool Open() {
  if (backend) return true;
  backend = LoadAndOpen();
  return backend.has_value();
}

bool IsOpen() { return backend.has_value(); }

// Releasing DirectSound closes the audio driver's stream, which waits for
// a sound server that has stopped (Wine's ALSA driver on a stopped JACK
// server waits until it runs again; its play cursor meanwhile went on, so
// nothing looked stalled). So the release runs on a thread of its own and
// is waited for at most kStallLimit, answering the window's messages; past
// that the thread is left inside the library, which stays loaded, and
// Quiescent says so. The window belongs to this thread and goes
// only once the release is done. Without a thread the release happens
// here, unbounded, as the call's work is destroyed unrun.
void Close() {
  if (!backend) return;
  const bool released =
      CallWithin(release_threads, kStallLimit,
                 [direct_sound = std::move(backend->direct_sound)]() mutable {
                   direct_sound.reset();
                   return true;
                 })
          .has_value() ||
      NoThreadRunning(release_threads);
  if (!released) {
    // The library and the window it is bound to stay (the class then stays
    // registered too) for the rest of the process.
    static_cast<void>(backend->library.release());
    static_cast<void>(backend->window.release());
  }
  backend.reset();
}

bool Quiescent() { return NoThreadRunning(release_threads); }

IDirectSound& Device() { return *backend->direct_sound; }

}  // namespace chime::directsound
