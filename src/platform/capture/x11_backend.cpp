#include "platform/capture/x11_backend.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using ObjectResult = CaptureResult<ObjectRef>;

// One connection to the X server, shared by every object the backend hands out; it closes when the last
// of them is released.
struct Connection {
  Display* dpy = nullptr;
  bool lost = false;
  std::optional<std::string> x_error;  // the first protocol error since the last check
  int damage_event_base = 0;
  int randr_event_base = 0;

  ~Connection();
  // The error of the operation `what`, if the server reported one or the connection is gone.
  std::optional<CaptureError> check(const char* what) {
    if (lost) return CaptureError::code(hresult::kAccessLost, std::string(what) + ": X connection lost");
    if (x_error) {
      std::string text = std::string(what) + ": " + *x_error;
      x_error.reset();
      return CaptureError::code(hresult::kFail, std::move(text));
    }
    return std::nullopt;
  }
};
using ConnectionRef = std::shared_ptr<Connection>;

// Xlib's error handlers are process-wide; they find the connection by its display.
std::mutex g_connections_lock;
std::vector<Connection*> g_connections;

Connection* find_connection(Display* dpy) {
  for (Connection* c : g_connections) {
    if (c->dpy == dpy) return c;
  }
  return nullptr;
}

int on_x_error(Display* dpy, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(dpy, event->error_code, text, sizeof text);
  std::lock_guard guard(g_connections_lock);
  if (Connection* c = find_connection(dpy); c && !c->x_error) {
    c->x_error = std::string(text) + " (request " + std::to_string(event->request_code) + "." +
                 std::to_string(event->minor_code) + ")";
  }
  return 0;
}

void mark_lost(Display* dpy) {
  std::lock_guard guard(g_connections_lock);
  if (Connection* c = find_connection(dpy)) c->lost = true;
}

// Xlib calls the I/O error handler and then the exit handler; both return, so Xlib marks the display
// dead and its calls fail from then on instead of ending the process.
int on_io_error(Display* dpy) {
  mark_lost(dpy);
  return 0;
}
void on_io_error_exit(Display* dpy, void*) { mark_lost(dpy); }

Connection::~Connection() {
  {
    std::lock_guard guard(g_connections_lock);
    g_connections.erase(std::remove(g_connections.begin(), g_connections.end(), this), g_connections.end());
  }
  // A dead display is still freed; Xlib no longer talks to the server once it has seen the I/O error.
  if (dpy) XCloseDisplay(dpy);
}

struct Rect {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

struct X11Object : BackendObject {
  explicit X11Object(ConnectionRef c) : conn(std::move(c)) {}
  ConnectionRef conn;
};

struct ScreenObject : X11Object {  // a factory (screen -1), an adapter, a device or a context
  ScreenObject(ConnectionRef c, int s) : X11Object(std::move(c)), screen(s) {}
  int screen;
};

struct OutputObject : X11Object {  // an output or its IDXGIOutput1 view
  OutputObject(ConnectionRef c, int s, Rect r, bool a) : X11Object(std::move(c)), screen(s), rect(r), active(a) {}
  int screen;
  Rect rect;
  bool active;
};

struct DuplicationObject : X11Object {
  DuplicationObject(ConnectionRef c, int s, Rect r) : X11Object(std::move(c)), screen(s), rect(r) {}
  ~DuplicationObject() override {
    if (damage != 0 && !conn->lost) {
      XDamageDestroy(conn->dpy, damage);
      XFlush(conn->dpy);
    }
  }
  int screen;
  Rect rect;
  Damage damage = 0;
  bool first_pending = true;  // the current image is handed over on the first acquisition
  int64_t present_count = 0;
};

struct TextureObject : X11Object {  // a desktop resource, or its texture view
  TextureObject(ConnectionRef c, int s, Rect r) : X11Object(std::move(c)), screen(s), rect(r) {}
  int screen;
  Rect rect;
};

struct StagingObject : X11Object {
  StagingObject(ConnectionRef c, int s) : X11Object(std::move(c)), screen(s) {}
  ~StagingObject() override {
    if (attached && !conn->lost) {
      XShmDetach(conn->dpy, &shm);
      XSync(conn->dpy, False);
    }
    if (image) {
      image->data = nullptr;  // the shared segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
  }
  int screen;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  Rect source;  // what the queued copy reads
};

template <class T>
T& as(BackendObject& object) {
  return static_cast<T&>(object);
}

// The desktop pixels must be bytes B, G, R, X: a 32-bit TrueColor layout with red in the high byte, sent
// least significant byte first.
bool is_bgrx(Display* dpy, int screen) {
  Visual* visual = DefaultVisual(dpy, screen);
  if (visual->c_class != TrueColor || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF || ImageByteOrder(dpy) != LSBFirst) {
    return false;
  }
  const int depth = DefaultDepth(dpy, screen);
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  bool ok = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) ok = formats[i].bits_per_pixel == 32;
  }
  if (formats) XFree(formats);
  return ok;
}

// How long the X server may take to accept the connection.
constexpr std::chrono::seconds kOpenLimit{5};

// Xlib waits without a bound for a server that accepts the connection but never answers it, so the
// connection is opened on a thread of its own. A connection that comes after the limit is never used.
std::optional<Display*> open_display_within(const std::string& name, std::chrono::seconds limit) {
  auto opened = std::make_shared<std::promise<Display*>>();
  std::future<Display*> result = opened->get_future();
  std::thread([name, opened] { opened->set_value(XOpenDisplay(name.empty() ? nullptr : name.c_str())); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

uint32_t rotation_code(Rotation r) {
  switch (r & 0xF) {
    case RR_Rotate_0: return 1;
    case RR_Rotate_90: return 2;
    case RR_Rotate_180: return 3;
    case RR_Rotate_270: return 4;
    default: return 0;
  }
}

class X11Backend : public CaptureBackend {
 public:
  explicit X11Backend(std::string display_name) : display_name_(std::move(display_name)) {}

  CaptureResult<ObjectRef> create_factory() override {
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
    const std::optional<Display*> opened = open_display_within(display_name_, kOpenLimit);
    if (!opened) return ObjectResult::failure(CaptureError{std::nullopt, "the X display did not answer within 5 s"});
    Display* dpy = *opened;
    if (dpy == nullptr) return ObjectResult::failure(CaptureError{std::nullopt, "cannot open the X display"});
    auto conn = std::make_shared<Connection>();
    conn->dpy = dpy;
    {
      std::lock_guard guard(g_connections_lock);
      g_connections.push_back(conn.get());
    }
    XSetIOErrorExitHandler(dpy, on_io_error_exit, nullptr);
    int error_base = 0;
    if (!XShmQueryExtension(dpy)) {
      return ObjectResult::failure(CaptureError::code(hresult::kFail, "X extension missing: MIT-SHM"));
    }
    if (!XDamageQueryExtension(dpy, &conn->damage_event_base, &error_base)) {
      return ObjectResult::failure(CaptureError::code(hresult::kFail, "X extension missing: DAMAGE"));
    }
    if (!XRRQueryExtension(dpy, &conn->randr_event_base, &error_base)) {
      return ObjectResult::failure(CaptureError::code(hresult::kFail, "X extension missing: RANDR"));
    }
    return ObjectResult::success(ObjectRef(std::make_unique<ScreenObject>(std::move(conn), -1)));
  }

  CaptureResult<ObjectRef> enum_adapters(BackendObject& factory, uint32_t index) override {
    ConnectionRef conn = as<ScreenObject>(factory).conn;
    if (auto e = conn->check("EnumAdapters")) return ObjectResult::failure(*e);
    if (index >= static_cast<uint32_t>(ScreenCount(conn->dpy))) {
      return ObjectResult::failure(CaptureError::code(hresult::kNotFound));
    }
    return ObjectResult::success(ObjectRef(std::make_unique<ScreenObject>(conn, static_cast<int>(index))));
  }

  CaptureResult<ObjectRef> enum_outputs(BackendObject& adapter, uint32_t index) override {
    auto& a = as<ScreenObject>(adapter);
    Display* dpy = a.conn->dpy;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, RootWindow(dpy, a.screen), True, &count);
    if (auto e = a.conn->check("XRRGetMonitors")) {
      if (monitors) XRRFreeMonitors(monitors);
      return ObjectResult::failure(*e);
    }
    std::optional<Rect> rect;
    if (monitors && index < static_cast<uint32_t>(count)) {
      const XRRMonitorInfo& m = monitors[index];
      rect = Rect{m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height)};
    } else if (count <= 0 && index == 0) {
      // A server without monitor records: the whole screen is the one output.
      rect = Rect{0, 0, static_cast<unsigned>(DisplayWidth(dpy, a.screen)),
                  static_cast<unsigned>(DisplayHeight(dpy, a.screen))};
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (!rect) return ObjectResult::failure(CaptureError::code(hresult::kNotFound));
    // Only active monitors were asked for, so every output found is attached to the desktop.
    return ObjectResult::success(ObjectRef(std::make_unique<OutputObject>(a.conn, a.screen, *rect, true)));
  }

  CaptureResult<OutputDesc> output_desc(BackendObject& output) override {
    auto& o = as<OutputObject>(output);
    return CaptureResult<OutputDesc>::success(OutputDesc{o.active, o.rect.x, o.rect.y});
  }

  CaptureResult<DeviceAndContext> create_device(BackendObject& adapter) override {
    auto& a = as<ScreenObject>(adapter);
    if (auto e = a.conn->check("CreateDevice")) return CaptureResult<DeviceAndContext>::failure(*e);
    DeviceAndContext out;
    out.device = std::make_unique<ScreenObject>(a.conn, a.screen);
    out.context = std::make_unique<ScreenObject>(a.conn, a.screen);
    return CaptureResult<DeviceAndContext>::success(std::move(out));
  }

  CaptureResult<ObjectRef> query_output1(BackendObject& output) override {
    auto& o = as<OutputObject>(output);
    return ObjectResult::success(ObjectRef(std::make_unique<OutputObject>(o.conn, o.screen, o.rect, o.active)));
  }

  CaptureResult<ObjectRef> duplicate_output(BackendObject& output1, BackendObject&) override {
    auto& o = as<OutputObject>(output1);
    Display* dpy = o.conn->dpy;
    auto dup = std::make_unique<DuplicationObject>(o.conn, o.screen, o.rect);
    const Window root = RootWindow(dpy, o.screen);
    dup->damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
    XSync(dpy, False);
    if (auto e = o.conn->check("DuplicateOutput")) return ObjectResult::failure(*e);
    return ObjectResult::success(ObjectRef(std::move(dup)));
  }

  CaptureResult<uint32_t> duplication_rotation(BackendObject& duplication) override {
    auto& d = as<DuplicationObject>(duplication);
    Rotation current = RR_Rotate_0;
    XRRRotations(d.conn->dpy, d.screen, &current);
    if (auto e = d.conn->check("GetDesc")) return CaptureResult<uint32_t>::failure(*e);
    return CaptureResult<uint32_t>::success(rotation_code(current));
  }

  AcquireOutcome acquire_next_frame(BackendObject& duplication, uint32_t) override {
    auto& d = as<DuplicationObject>(duplication);
    Connection& c = *d.conn;
    AcquireOutcome out;
    if (auto e = c.check("AcquireNextFrame")) {
      out.error = std::move(e);
      return out;
    }
    // Read what has arrived without waiting for more.
    bool damaged = false;
    bool resized = false;
    while (!c.lost && XPending(c.dpy) > 0) {
      XEvent event;
      XNextEvent(c.dpy, &event);
      if (event.type == c.damage_event_base + XDamageNotify) {
        damaged = true;
      } else if (event.type == c.randr_event_base + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        const auto& change = reinterpret_cast<const XRRScreenChangeNotifyEvent&>(event);
        resized = resized || static_cast<unsigned>(change.width) < d.rect.x + d.rect.width ||
                  static_cast<unsigned>(change.height) < d.rect.y + d.rect.height;
      }
    }
    if (damaged) XDamageSubtract(c.dpy, d.damage, None, None);
    if (auto e = c.check("AcquireNextFrame")) {
      out.error = std::move(e);
      return out;
    }
    // The duplicated output no longer fits the screen: like a mode change under desktop duplication,
    // the duplication is lost.
    if (resized) {
      out.error = CaptureError::code(hresult::kAccessLost, "AcquireNextFrame: desktop size changed");
      return out;
    }
    if (!damaged && !d.first_pending) {
      out.error = CaptureError::code(hresult::kWaitTimeout);
      return out;
    }
    d.first_pending = false;
    out.last_present_time = ++d.present_count;
    out.resource = std::make_unique<TextureObject>(d.conn, d.screen, d.rect);
    return out;
  }

  CaptureStatus release_frame(BackendObject&) override { return CaptureStatus::success(); }

  CaptureResult<ObjectRef> query_texture(BackendObject& resource) override {
    auto& r = as<TextureObject>(resource);
    return ObjectResult::success(ObjectRef(std::make_unique<TextureObject>(r.conn, r.screen, r.rect)));
  }

  TextureDesc texture_desc(BackendObject& texture) override {
    auto& t = as<TextureObject>(texture);
    TextureDesc desc{t.rect.width, t.rect.height};
    if (!is_bgrx(t.conn->dpy, t.screen)) desc.format = 0;
    return desc;
  }

  CaptureResult<ObjectRef> create_staging(BackendObject& device, const TextureDesc& desc) override {
    auto& dev = as<ScreenObject>(device);
    Connection& c = *dev.conn;
    Display* dpy = c.dpy;
    auto st = std::make_unique<StagingObject>(dev.conn, dev.screen);
    st->image = XShmCreateImage(dpy, DefaultVisual(dpy, dev.screen), static_cast<unsigned>(DefaultDepth(dpy, dev.screen)),
                                ZPixmap, nullptr, &st->shm, desc.width, desc.height);
    if (st->image == nullptr) {
      return ObjectResult::failure(CaptureError::code(hresult::kFail, "XShmCreateImage failed"));
    }
    const size_t bytes = static_cast<size_t>(st->image->bytes_per_line) * static_cast<size_t>(st->image->height);
    st->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (st->shm.shmid < 0) return ObjectResult::failure(CaptureError::code(hresult::kFail, "shmget failed"));
    st->shm.shmaddr = static_cast<char*>(shmat(st->shm.shmid, nullptr, 0));
    st->image->data = st->shm.shmaddr;
    st->shm.readOnly = False;
    // Marked for removal at once: the segment goes away with its last user, even at an abrupt exit.
    const bool mapped = st->shm.shmaddr != reinterpret_cast<char*>(-1);
    if (mapped) st->attached = XShmAttach(dpy, &st->shm) != 0;
    XSync(dpy, False);
    shmctl(st->shm.shmid, IPC_RMID, nullptr);
    if (!mapped) return ObjectResult::failure(CaptureError::code(hresult::kFail, "shmat failed"));
    if (auto e = c.check("XShmAttach")) return ObjectResult::failure(*e);
    if (!st->attached) return ObjectResult::failure(CaptureError::code(hresult::kFail, "XShmAttach failed"));
    return ObjectResult::success(ObjectRef(std::move(st)));
  }

  void copy_resource(BackendObject&, BackendObject& destination, BackendObject& source) override {
    as<StagingObject>(destination).source = as<TextureObject>(source).rect;
  }

  // The copy happens here, where desktop duplication waits for it.
  CaptureResult<MappedSubresource> map(BackendObject&, BackendObject& staging) override {
    auto& st = as<StagingObject>(staging);
    Connection& c = *st.conn;
    if (auto e = c.check("Map")) return CaptureResult<MappedSubresource>::failure(*e);
    const Bool got = XShmGetImage(c.dpy, RootWindow(c.dpy, st.screen), st.image, st.source.x, st.source.y, AllPlanes);
    if (auto e = c.check("XShmGetImage")) return CaptureResult<MappedSubresource>::failure(*e);
    if (!got) {
      return CaptureResult<MappedSubresource>::failure(CaptureError::code(hresult::kFail, "XShmGetImage failed"));
    }
    return CaptureResult<MappedSubresource>::success(MappedSubresource{
        reinterpret_cast<const uint8_t*>(st.image->data), static_cast<uint32_t>(st.image->bytes_per_line)});
  }

  void unmap(BackendObject&, BackendObject&) override {}

 private:
  std::string display_name_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_x11_backend(std::string display_name) {
  return std::make_unique<X11Backend>(std::move(display_name));
}

}  // namespace velmora::platform
