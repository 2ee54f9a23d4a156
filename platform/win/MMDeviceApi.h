#pragma once
// The audio endpoint API: the enumerator of audio endpoints and the callback interface through
// which it reports endpoints that appear, disappear or change state.
//
// Here the endpoints are the sinks and sources of the PulseAudio server (PipeWire's pulse server
// speaks the same protocol) and an endpoint's identifier is its name there:
//
//   Core::CoInitializer com;
//   IMMDeviceEnumerator* enumerator = nullptr;
//   if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
//                                  IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)))) {
//       enumerator->RegisterEndpointNotificationCallback(client);
//       ...
//       enumerator->UnregisterEndpointNotificationCallback(client);
//       enumerator->Release();
//   }
//
// Creating the enumerator fails (AUDCLNT_E_SERVICE_NOT_RUNNING) when no server answers within
// two seconds. Once created it follows its server: if the server goes away, every endpoint it
// knew is reported removed; when a server comes back, it reconnects and reports every endpoint it
// then finds as added.

#include "platform/win/Com.h"

enum EDataFlow { eRender, eCapture, eAll };
enum ERole { eConsole, eMultimedia, eCommunications };

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};

// Endpoint states, as OnDeviceStateChanged reports them.
inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;

// Implemented by a client of the enumerator. The enumerator calls it on a thread of its own,
// one call at a time, and holds no reference to it: the client stays alive until
// UnregisterEndpointNotificationCallback has returned. pwstrDeviceId is valid during the call only.
struct IMMNotificationClient : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                             LPCWSTR pwstrDefaultDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : public IUnknown {
    // Adds client to the clients that endpoint changes are reported to. E_POINTER for null; a
    // client registered twice is called once per change.
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    // Removes client. When it returns, no callback of client is running and none will start;
    // called from inside one of client's own callbacks, it returns at once and no further
    // callback starts. E_POINTER for null, E_INVALIDARG for a client that is not registered.
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID IID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
