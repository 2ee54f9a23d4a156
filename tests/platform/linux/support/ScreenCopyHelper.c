/*
 * Preloaded into xdg-desktop-portal-wlr 0.7 by the test session (DesktopSession).
 *
 * That version refuses ScreenCast.Start unless the compositor's screencopy frame announces a
 * DMA-BUF format besides its shared-memory one, although with no DMA-BUF modifiers it goes on to
 * use shared memory anyway. A headless compositor with the pixman renderer announces none. We
 * wrap the listener that xdg-desktop-portal-wlr installs on each zwlr_screencopy_frame_v1 and,
 * after each `buffer` event (the wl_shm format), deliver a `linux_dmabuf` event for the same
 * picture. A real linux_dmabuf event from the compositor still arrives afterwards and wins.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

/* The events of zwlr_screencopy_frame_v1 (version 3), in protocol order. */
struct screencopy_frame_listener {
    void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                   uint32_t stride);
    void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
    void (*ready)(void* data, struct wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec);
    void (*failed)(void* data, struct wl_proxy* frame);
    void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height);
    void (*buffer_done)(void* data, struct wl_proxy* frame);
};

typedef int (*add_listener_function)(struct wl_proxy*, void (**)(void), void*);

/* The portal installs one static listener for every frame; we keep one wrapped copy of it. */
static const struct screencopy_frame_listener* original;
static struct screencopy_frame_listener wrapped;

/* wl_shm names its two oldest formats 0 and 1; every other wl_shm code is the DRM fourcc. */
static uint32_t drm_format(uint32_t shm_format)
{
    if (shm_format == 0) return 0x34325241; /* ARGB8888: 'AR24' */
    if (shm_format == 1) return 0x34325258; /* XRGB8888: 'XR24' */
    return shm_format;
}

static void buffer_then_dmabuf(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                               uint32_t stride)
{
    original->buffer(data, frame, format, width, height, stride);
    if (original->linux_dmabuf) original->linux_dmabuf(data, frame, drm_format(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data)
{
    static add_listener_function next;
    if (!next) next = (add_listener_function)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (implementation && strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        const struct screencopy_frame_listener* listener = (const struct screencopy_frame_listener*)implementation;
        if (listener != original) {
            original = listener;
            wrapped = *listener;
            wrapped.buffer = buffer_then_dmabuf;
        }
        implementation = (void (**)(void))&wrapped;
    }
    return next(proxy, implementation, data);
}
