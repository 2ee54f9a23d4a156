#pragma once
// A minimal COM: IUnknown, CoCreateInstance over a class table, and the per-thread
// initialisation that CoCreateInstance requires (held by Core::CoInitializer).
//
//   Core::CoInitializer com;                          // COM usable on this thread
//   IMMDeviceEnumerator* enumerator = nullptr;
//   HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
//                                 IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
//   if (SUCCEEDED(hr)) { ...; enumerator->Release(); }
//
// The class table holds the classes this platform provides (CLSID_MMDeviceEnumerator); tests
// can put a class of their own in place of one with RegisterClass.
//
// Threads: CoCreateInstance and RegisterClass may be called from any thread.

#include <functional>

#include "platform/win/WinTypes.h"

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // Objects go through Release, never through delete on an interface pointer.
    ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// Creates an object of class rclsid and stores its riid interface, holding one reference, in
// *ppv. Fails with E_POINTER for a null ppv, CO_E_NOTINITIALIZED when no Core::CoInitializer
// lives on the calling thread, CLASS_E_NOAGGREGATION for an outer object, REGDB_E_CLASSNOTREG
// for a class the table does not hold or a context other than CLSCTX_INPROC_SERVER, and with the
// class's own code when it cannot be created; *ppv is null after every failure.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** ppv);

namespace Quolin::Win {

// Makes an instance of one class: stores its riid interface with one reference in *ppv and
// returns S_OK, or returns a failure code.
using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// Puts factory in the class table under rclsid (an empty factory removes the class) and
// returns the factory it replaces, so that a test can put it back.
ClassFactory RegisterClass(REFCLSID rclsid, ClassFactory factory);

}  // namespace Quolin::Win
