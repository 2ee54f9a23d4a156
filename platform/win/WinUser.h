#pragma once
// Window-message numbers and the event codes of WM_DEVICECHANGE, with their Windows values.

// Sent to every top-level window when the machine's device configuration changes.
inline constexpr unsigned int WM_DEVICECHANGE = 0x0219;
// First message number free for an application's own messages.
inline constexpr unsigned int WM_USER = 0x0400;

// wParam of WM_DEVICECHANGE: a device was added, a device was removed, or some other change
// happened to the device tree.
inline constexpr unsigned long long DBT_DEVICEARRIVAL = 0x8000;
inline constexpr unsigned long long DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr unsigned long long DBT_DEVNODES_CHANGED = 0x0007;
