#pragma once
// The class behind CLSID_MMDeviceEnumerator: the audio endpoint enumerator (see MMDeviceApi.h for
// what it reports), a thin layer over the Linux layer's PulseEndpointWatch. CoCreateInstance
// calls this factory.

#include "platform/win/WinTypes.h"

namespace Quolin::Win {

// Connects to the PulseAudio server (never starting one), subscribes to its sinks and sources
// and learns their names; stores the enumerator's riid interface (IID_IMMDeviceEnumerator or
// IID_IUnknown) in *ppv. Fails with AUDCLNT_E_SERVICE_NOT_RUNNING when no server has answered
// within two seconds, E_NOINTERFACE for another riid, E_OUTOFMEMORY when libpulse cannot start.
HRESULT CreateMMDeviceEnumerator(REFIID riid, void** ppv);

}  // namespace Quolin::Win
