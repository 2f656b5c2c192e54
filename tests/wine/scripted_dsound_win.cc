// A DSOUND.DLL for tests only: it forwards to the system's own DirectSound
// and injects what Wine never does, chosen by CHIME_SCRIPTED_DSOUND:
//   create-nodriver, create-fail, create-allocated
//                          DirectSoundCreate answers DSERR_NODRIVER, E_FAIL
//                          or DSERR_ALLOCATED
//   buffer-refused         every CreateSoundBuffer answers DSERR_OUTOFMEMORY
//   no-true-play-position  CreateSoundBuffer refuses DSBCAPS_TRUEPLAYPOSITION
//   stop-once              the buffer stops once, a third of the way in, as
//                          when the default device changes
//   stop-always            it stops each time it has played an eighth of
//                          itself since it was last played
//   lost-once              there the buffer is lost instead: its memory is
//                          silenced and it answers DSERR_BUFFERLOST until
//                          restored
//   invalidated            there the device goes for good: calls answer
//                          AUDCLNT_E_DEVICE_INVALIDATED, Restore too
//   frozen-cursor          there the play cursor stops moving, the buffer
//                          playing on as far as its status tells
// Anything else, or nothing, forwards every call unchanged. The program
// loads it from its own folder (under Wine with WINEDLLOVERRIDES=dsound=n,b).
// Each interface is wrapped in an object of its own that forwards to the
// real one.
// Windows' headers go in this order, each needing the ones before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>
// clang-format on

#include <cstring>
#include <string>

namespace {

enum class Script {
  kNone,
  kCreateNoDriver,
  kCreateFail,
  kCreateAllocated,
  kBufferRefused,
  kNoTruePlayPosition,
  kStopOnce,
  kStopAlways,
  kLostOnce,
  kInvalidated,
  kFrozenCursor,
};

constexpr DWORD kTruePlayPosition = 0x00080000;
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);

Script ReadScript() {
  char text[64] = {};
  const DWORD length =
      GetEnvironmentVariableA("CHIME_SCRIPTED_DSOUND", text, sizeof text);
  if (length == 0 || length >= sizeof text) return Script::kNone;
  const std::string name(text);
  if (name == "create-nodriver") return Script::kCreateNoDriver;
  if (name == "create-fail") return Script::kCreateFail;
  if (name == "create-allocated") return Script::kCreateAllocated;
  if (name == "buffer-refused") return Script::kBufferRefused;
  if (name == "no-true-play-position") return Script::kNoTruePlayPosition;
  if (name == "stop-once") return Script::kStopOnce;
  if (name == "stop-always") return Script::kStopAlways;
  if (name == "lost-once") return Script::kLostOnce;
  if (name == "invalidated") return Script::kInvalidated;
  if (name == "frozen-cursor") return Script::kFrozenCursor;
  return Script::kNone;
}

Script script = Script::kNone;
HMODULE system_dsound = nullptr;

// The system's own, by its full path: a bare name would find this one.
HMODULE SystemDsound() {
  if (system_dsound != nullptr) return system_dsound;
  wchar_t path[MAX_PATH];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length + 12 >= MAX_PATH) return nullptr;
  std::wcscpy(path + length, L"\\dsound.dll");
  system_dsound = LoadLibraryW(path);
  return system_dsound;
}

template <typename Function>
Function SystemFunction(const char* name) {
  const HMODULE module = SystemDsound();
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The IUnknown of an object wrapping a real one of Interface, whose IID is
// kId: it counts references of its own and releases the real object with
// the last; any other interface asked for is the real object's.
template <typename Interface, const IID& kId>
class Wrapper : public Interface {
 public:
  explicit Wrapper(Interface* real) : real_(real) {}

  STDMETHODIMP QueryInterface(REFIID id, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, kId)) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    return real_->QueryInterface(id, object);
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&references_));
  }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
      real_->Release();
      delete this;
    }
    return static_cast<ULONG>(left);
  }

 protected:
  virtual ~Wrapper() = default;

  Interface* real() const { return real_; }

 private:
  Interface* real_;
  LONG references_ = 1;
};

class ScriptedBuffer
    : public Wrapper<IDirectSoundBuffer, IID_IDirectSoundBuffer> {
 public:
  ScriptedBuffer(IDirectSoundBuffer* inner, DWORD bytes, WORD block)
      : Wrapper(inner),
        trip_at_(bytes / 3 / block * block),
        step_(bytes / 8 / block * block),
        block_(block) {}

  // IDirectSoundBuffer
  STDMETHODIMP GetCaps(LPDSBCAPS caps) override {
    return real()->GetCaps(caps);
  }
  STDMETHODIMP GetCurrentPosition(LPDWORD play, LPDWORD write) override {
    if (invalidated_) return kDeviceInvalidated;
    if (frozen_) {
      if (play != nullptr) *play = frozen_at_;
      if (write != nullptr) *write = frozen_at_;
      return DS_OK;
    }
    return real()->GetCurrentPosition(play, write);
  }
  STDMETHODIMP GetFormat(LPWAVEFORMATEX format, DWORD size,
                         LPDWORD written) override {
    return real()->GetFormat(format, size, written);
  }
  STDMETHODIMP GetVolume(LPLONG volume) override {
    return real()->GetVolume(volume);
  }
  STDMETHODIMP GetPan(LPLONG pan) override { return real()->GetPan(pan); }
  STDMETHODIMP GetFrequency(LPDWORD frequency) override {
    return real()->GetFrequency(frequency);
  }
  STDMETHODIMP GetStatus(LPDWORD status) override {
    if (invalidated_) return kDeviceInvalidated;
    if (frozen_) {
      if (status != nullptr) *status = DSBSTATUS_PLAYING;
      return DS_OK;
    }
    if (lost_) {
      if (status != nullptr) *status = DSBSTATUS_BUFFERLOST;
      return DS_OK;
    }
    const HRESULT result = real()->GetStatus(status);
    if (FAILED(result) || status == nullptr ||
        (*status & DSBSTATUS_PLAYING) == 0 || tripped_) {
      // Once stopped behind the program's back, the buffer is reported
      // playing one call longer, so that the mixer plays a gap first.
      if (hidden_stop_) {
        hidden_stop_ = false;
        if (status != nullptr) *status = DSBSTATUS_PLAYING;
        return DS_OK;
      }
      return result;
    }
    DWORD play = 0;
    if (FAILED(real()->GetCurrentPosition(&play, nullptr)) || play < trip_at_) {
      return result;
    }
    Trip(play);
    if (invalidated_) return kDeviceInvalidated;
    return DS_OK;  // still playing, as far as this call tells
  }
  STDMETHODIMP Initialize(LPDIRECTSOUND sound,
                          LPCDSBUFFERDESC description) override {
    return real()->Initialize(sound, description);
  }
  STDMETHODIMP Lock(DWORD offset, DWORD bytes, LPVOID* first,
                    LPDWORD first_bytes, LPVOID* second, LPDWORD second_bytes,
                    DWORD flags) override {
    if (lost_) return DSERR_BUFFERLOST;
    if (invalidated_) return kDeviceInvalidated;
    return real()->Lock(offset, bytes, first, first_bytes, second, second_bytes,
                        flags);
  }
  STDMETHODIMP Play(DWORD reserved1, DWORD reserved2, DWORD flags) override {
    if (lost_) return DSERR_BUFFERLOST;
    if (invalidated_) return kDeviceInvalidated;
    DWORD from = 0;
    if (script == Script::kStopAlways &&
        SUCCEEDED(real()->GetCurrentPosition(&from, nullptr))) {
      trip_at_ = from + step_;
      tripped_ = false;
    }
    return real()->Play(reserved1, reserved2, flags);
  }
  STDMETHODIMP SetCurrentPosition(DWORD position) override {
    if (invalidated_) return kDeviceInvalidated;
    return real()->SetCurrentPosition(position);
  }
  STDMETHODIMP SetFormat(LPCWAVEFORMATEX format) override {
    return real()->SetFormat(format);
  }
  STDMETHODIMP SetVolume(LONG volume) override {
    return real()->SetVolume(volume);
  }
  STDMETHODIMP SetPan(LONG pan) override { return real()->SetPan(pan); }
  STDMETHODIMP SetFrequency(DWORD frequency) override {
    return real()->SetFrequency(frequency);
  }
  STDMETHODIMP Stop() override { return real()->Stop(); }
  STDMETHODIMP Unlock(LPVOID first, DWORD first_bytes, LPVOID second,
                      DWORD second_bytes) override {
    return real()->Unlock(first, first_bytes, second, second_bytes);
  }
  STDMETHODIMP Restore() override {
    if (invalidated_) return kDeviceInvalidated;
    lost_ = false;
    return real()->Restore();
  }

 private:
  ~ScriptedBuffer() override = default;

  // What the script does once the play cursor has passed a third of the
  // buffer.
  void Trip(DWORD play) {
    tripped_ = true;
    switch (script) {
      case Script::kStopOnce:
      case Script::kStopAlways:
        real()->Stop();
        hidden_stop_ = true;
        break;
      case Script::kLostOnce:
        real()->Stop();
        Silence();
        lost_ = true;
        break;
      case Script::kInvalidated:
        real()->Stop();
        invalidated_ = true;
        break;
      case Script::kFrozenCursor:
        frozen_ = true;
        frozen_at_ = play;
        break;
      default:
        break;
    }
  }

  // A lost buffer's memory is gone: what plays after Restore is what the
  // program wrote again.
  void Silence() {
    void* first = nullptr;
    void* second = nullptr;
    DWORD first_bytes = 0;
    DWORD second_bytes = 0;
    if (FAILED(real()->Lock(0, 0, &first, &first_bytes, &second, &second_bytes,
                            DSBLOCK_ENTIREBUFFER))) {
      return;
    }
    std::memset(first, block_ == 1 ? 0x80 : 0x00, first_bytes);
    real()->Unlock(first, first_bytes, second, second_bytes);
  }

  DWORD trip_at_;
  DWORD step_;
  WORD block_;
  bool tripped_ = false;
  bool hidden_stop_ = false;
  bool lost_ = false;
  bool invalidated_ = false;
  bool frozen_ = false;
  DWORD frozen_at_ = 0;
};

class ScriptedSound : public Wrapper<IDirectSound, IID_IDirectSound> {
 public:
  explicit ScriptedSound(IDirectSound* inner) : Wrapper(inner) {}

  // IDirectSound
  STDMETHODIMP CreateSoundBuffer(LPCDSBUFFERDESC description,
                                 LPDIRECTSOUNDBUFFER* buffer,
                                 LPUNKNOWN outer) override {
    if (buffer == nullptr || description == nullptr) {
      return real()->CreateSoundBuffer(description, buffer, outer);
    }
    *buffer = nullptr;
    if (script == Script::kBufferRefused) return DSERR_OUTOFMEMORY;
    if (script == Script::kNoTruePlayPosition &&
        (description->dwFlags & kTruePlayPosition) != 0) {
      return DSERR_INVALIDPARAM;
    }
    IDirectSoundBuffer* inner = nullptr;
    const HRESULT result =
        real()->CreateSoundBuffer(description, &inner, outer);
    if (FAILED(result) || inner == nullptr) return result;
    if ((description->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0 ||
        description->lpwfxFormat == nullptr) {
      *buffer = inner;
      return result;
    }
    *buffer = new ScriptedBuffer(inner, description->dwBufferBytes,
                                 description->lpwfxFormat->nBlockAlign);
    return result;
  }
  STDMETHODIMP GetCaps(LPDSCAPS caps) override { return real()->GetCaps(caps); }
  // A wrapped buffer cannot be handed to the real DirectSound; the program
  // never duplicates one.
  STDMETHODIMP DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER,
                                    LPDIRECTSOUNDBUFFER* duplicate) override {
    if (duplicate != nullptr) *duplicate = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetCooperativeLevel(HWND window, DWORD level) override {
    return real()->SetCooperativeLevel(window, level);
  }
  STDMETHODIMP Compact() override { return real()->Compact(); }
  STDMETHODIMP GetSpeakerConfig(LPDWORD config) override {
    return real()->GetSpeakerConfig(config);
  }
  STDMETHODIMP SetSpeakerConfig(DWORD config) override {
    return real()->SetSpeakerConfig(config);
  }
  STDMETHODIMP Initialize(LPCGUID device) override {
    return real()->Initialize(device);
  }

 private:
  ~ScriptedSound() override = default;
};

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) script = ReadScript();
  return TRUE;
}

HRESULT WINAPI DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* sound,
                                 LPUNKNOWN outer) {
  if (sound == nullptr) return DSERR_INVALIDPARAM;
  *sound = nullptr;
  switch (script) {
    case Script::kCreateNoDriver:
      return DSERR_NODRIVER;
    case Script::kCreateFail:
      return E_FAIL;
    case Script::kCreateAllocated:
      return DSERR_ALLOCATED;
    default:
      break;
  }
  using Create = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);
  const auto create = SystemFunction<Create>("DirectSoundCreate");
  if (create == nullptr) return DSERR_NODRIVER;
  IDirectSound* inner = nullptr;
  const HRESULT result = create(device, &inner, outer);
  if (FAILED(result) || inner == nullptr) return result;
  *sound = new ScriptedSound(inner);
  return result;
}

HRESULT WINAPI DllGetClassObject(REFCLSID id, REFIID interface_id,
                                 void** object) {
  using Get = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
  const auto get = SystemFunction<Get>("DllGetClassObject");
  if (get == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  return get(id, interface_id, object);
}

HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

}  // extern "C"
