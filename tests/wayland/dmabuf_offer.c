// Loaded into the test compositor (LD_PRELOAD). A compositor that renders without a GPU offers
// its screencopy frames in shared memory only, and xdg-desktop-portal-wlr 0.7 refuses to start a
// cast then. This adds a linux_dmabuf offer before each frame's buffer_done; the portal has no
// GPU to allocate one either, so the frames that flow are still shared memory.
//
// Every event of the compositor passes through here; all but that one are forwarded unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

// The stable ABI of libwayland-server, declared here so that no -dev package is needed.
struct wl_interface;
struct wl_message {
    const char* name;
    const char* signature;
    const struct wl_interface** types;
};
struct wl_interface {
    const char* name;
    int version;
    int method_count;
    const struct wl_message* methods;
    int event_count;
    const struct wl_message* events;
};
union wl_argument {
    int32_t i;
    uint32_t u;
    int32_t f;
    const char* s;
    void* o;
    uint32_t n;
    void* a;
    int32_t h;
};
struct wl_resource;  // begins with its wl_object, whose first field is the interface
void wl_resource_post_event_array(struct wl_resource* resource, uint32_t opcode,
                                  union wl_argument* args);
int wl_resource_get_version(struct wl_resource* resource);

enum { kMaxArgs = 20 };
enum { kFrameBuffer = 0, kFrameLinuxDmabuf = 5, kFrameBufferDone = 6 };
static const uint32_t kDrmXrgb8888 = 0x34325258;  // 'XR24'

// The size of the last shared-memory offer, repeated in the DMA-BUF one.
static uint32_t g_width, g_height;
// Whether the compositor made a DMA-BUF offer of its own for the frame being described.
static int g_offered;

void wl_resource_post_event(struct wl_resource* resource, uint32_t opcode, ...) {
    const struct wl_interface* interface = *(const struct wl_interface**)resource;
    union wl_argument args[kMaxArgs];
    memset(args, 0, sizeof args);
    const char* sig = interface->events[opcode].signature;
    va_list ap;
    va_start(ap, opcode);
    int n = 0;
    for (; *sig && n < kMaxArgs; ++sig) {
        switch (*sig) {
            case 'i':
            case 'f':
            case 'h':
                args[n++].i = va_arg(ap, int32_t);
                break;
            case 'u':
                args[n++].u = va_arg(ap, uint32_t);
                break;
            case 's':
                args[n++].s = va_arg(ap, const char*);
                break;
            case 'o':
            case 'n':
                args[n++].o = va_arg(ap, void*);
                break;
            case 'a':
                args[n++].a = va_arg(ap, void*);
                break;
            default:
                break;  // a version digit or '?'
        }
    }
    va_end(ap);
    const int frame = strcmp(interface->name, "zwlr_screencopy_frame_v1") == 0;
    if (frame && opcode == kFrameBuffer) {
        g_width = args[1].u;
        g_height = args[2].u;
    }
    if (frame && opcode == kFrameLinuxDmabuf) g_offered = 1;
    if (frame && opcode == kFrameBufferDone && !g_offered &&
        wl_resource_get_version(resource) >= 3) {
        union wl_argument offer[3];
        offer[0].u = kDrmXrgb8888;
        offer[1].u = g_width;
        offer[2].u = g_height;
        wl_resource_post_event_array(resource, kFrameLinuxDmabuf, offer);
    }
    if (frame && opcode == kFrameBufferDone) g_offered = 0;
    wl_resource_post_event_array(resource, opcode, args);
}
