/*
 * Runs the GTK desktop: windows showing the app's own pages in WebKit, a tray icon, dialogs and
 * the event loop. One Shell holds the state, and thin adapter classes expose it as the service
 * interfaces. Window, screen, tray and dialog calls are handed to the main thread for their
 * result, while events and page scripts are only queued. A page command arrives as a script
 * message, goes to the invoke handler and is answered by a script run in the same window. run()
 * must have started before these calls succeed; at its end it drains the queue and destroys the
 * windows.
 */
#include "platform/linux/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"

namespace quorril::platform::linux_backend {
namespace {

constexpr const char* kTarget = "quorril_lib::platform::gtk";

// Defined in every page before its own scripts run. Replies and events come
// back through __reply and __emit, called by the shell.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__QUORRIL__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var nextListener = 1;
  function post(message) {
    window.webkit.messageHandlers.quorril.postMessage(JSON.stringify(message));
  }
  var bridge = {
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post({ id: id, command: String(command), args: args === undefined ? {} : args });
        } catch (err) {
          pending.delete(id);
          reject(String(err));
        }
      });
    },
    listen: function (event, callback) {
      var key = String(event);
      var id = nextListener++;
      if (!listeners.has(key)) listeners.set(key, new Map());
      listeners.get(key).set(id, callback);
      return function () {
        var group = listeners.get(key);
        if (group) group.delete(id);
      };
    },
    __reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __emit: function (event, payload) {
      var group = listeners.get(event);
      if (!group) return;
      Array.from(group.values()).forEach(function (cb) {
        try { cb(payload); } catch (err) { console.error(err); }
      });
    }
  };
  Object.defineProperty(window, '__QUORRIL__', {
    value: Object.freeze(bridge), writable: false, configurable: false
  });
})();)JS";

std::string js_literal(const nlohmann::json& value) {
  // ASCII-only output keeps U+2028 and friends out of the script text.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The slash belongs to the comparison: kAppOrigin followed by "/index.html" matches, while
// kAppOrigin followed by "x/index.html" is another origin and does not. An address shorter than
// the prefix simply compares unequal.
bool is_app_url(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

class Shell;

// The main thread's record of one open window. The widget pointers are not owned references: they
// hold until GTK destroys the window, so the entry has to leave windows_ no later than that.
struct Win {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The wanted state, kept here because it can be set before the window has a GdkWindow to apply
  // it to; on_map applies it then.
  bool ignore_cursor = false;
  bool alpha = false;  // built with an alpha visual
};

// Ties GTK callbacks of one window back to the shell.
struct Link {
  Shell* shell;
  std::string label;
};

// Carries a C++ callable through GLib's untyped data pointer. The event source owns it: run_posted
// runs it once and asks for removal, and GLib then calls free_posted.
struct Posted {
  std::function<void()> work;
};
gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->work();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// On success the caller owns one reference to the pixbuf and must unref it. An empty string is
// refused before a loader is made.
Result<GdkPixbuf*> decode_png(const std::string& png) {
  if (png.empty()) return Error("empty image");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                               &err) ||
      !gdk_pixbuf_loader_close(loader, &err)) {
    std::string msg = err ? err->message : "cannot decode the image";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return Error("Failed to decode icon: " + msg);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the pixbuf it hands out, so a reference of our own is needed before the loader
  // goes.
  g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Holds the whole desktop state. GTK objects and windows_ belong to the main thread, whereas
// labels_, the exit code and the atomic flags can be read from other threads. It is a MainThread
// itself so that on_main can pass it to run_and_wait.
class Shell final : public MainThread {
 public:
  // ---- main thread --------------------------------------------------------
  Result<void> post(std::function<void()> work) override {
    // The lock covers both the check and the queueing. Without it, finish() could set ended_ and
    // drain the queue in between, and the accepted work would never run.
    std::lock_guard lock(post_mu_);
    if (ended_.load()) return Error("event loop is not running");
    // G_PRIORITY_DEFAULT ranks above GTK's redraws and ordinary idle work, so posted calls do not
    // wait behind painting. Posts of equal priority run in the order they were queued.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
    return {};
  }
  // Before run() stores the id, main_id_ is the empty id, which equals no running thread, so the
  // answer is false everywhere.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_id_.load(); }

  template <typename T>
  Result<T> on_main(std::function<Result<T>()> work) {
    // Before run() no loop would take the work, so the call fails at once instead of waiting.
    // After the loop has ended started_ is still true, and it is post() that refuses.
    if (!started_.load()) return Error("the desktop shell is not running");
    return run_and_wait<T>(*this, std::move(work));
  }

  // ---- windows ------------------------------------------------------------
  bool exists(std::string_view label) const {
    std::lock_guard lock(labels_mu_);
    return labels_.count(std::string(label)) > 0;
  }

  // Main thread only, as windows_ has no lock. The pointer stays valid while other windows are
  // added, because a map does not move its entries, but not after this window is forgotten.
  Win* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }

  // Runs `f` on the window in the main thread. The label is copied into the closure because a
  // string_view does not own its text, and the lookup happens only there, so a window closed in
  // the meantime gives "window not found".
  Result<void> with_window(std::string_view label, std::function<Result<void>(Win&)> f) {
    std::string l(label);
    return on_main<void>([this, l, f = std::move(f)]() -> Result<void> {
      Win* w = find(l);
      if (!w) return Error("window not found");
      return f(*w);
    });
  }

  // The counterpart of with_window for calls that return a value: the same copy of the label,
  // lookup and error.
  template <typename T>
  Result<T> query_window(std::string_view label, std::function<Result<T>(Win&)> f) {
    std::string l(label);
    return on_main<T>([this, l, f = std::move(f)]() -> Result<T> {
      Win* w = find(l);
      if (!w) return Error("window not found");
      return f(*w);
    });
  }

  // Pixels per GTK unit. Callers divide by it, so it is never less than 1.
  static int scale_of(const Win& w) {
    int s = gtk_widget_get_scale_factor(w.window);
    return s > 0 ? s : 1;
  }

  // Builds one window, registers it and starts loading its page. It needs the main thread and an
  // initialised GTK. The label is the key for lookups, events and replies, so a second window with
  // the same label is refused before anything is created.
  Result<void> build_window(const WindowConfig& config) {
    if (find(config.label)) return Error("a window with this label already exists");
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Only the top frame gets the bridge; a page embedded in a frame has no window.__QUORRIL__ of
    // its own.
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // This name must equal both the one the bridge script posts to and the detail of the
    // script-message-received signal connected below, or page commands would not arrive.
    webkit_user_content_manager_register_script_message_handler(ucm, "quorril");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    // Deprecated in GTK 3, but still the only way to give each window of one process its own
    // WM_CLASS instance name, which window managers and xdotool match windows by.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    gtk_window_set_wmclass(GTK_WINDOW(window), config.label.c_str(), "Quorril");
#pragma GCC diagnostic pop
    GtkWidget* view_widget = webkit_web_view_new_with_user_content_manager(ucm);
    auto* view = WEBKIT_WEB_VIEW(view_widget);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Page console messages reach standard output when asked for (debugging).
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, std::getenv("QUORRIL_WEB_CONSOLE") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    bool alpha = false;
    if (config.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window);
      // Watched even when the opaque fallback is chosen, so pages hear of a compositor that starts
      // later. The visual itself stays as chosen here, which Win::alpha records.
      watch_compositor(screen);
      // An alpha visual pays off only under a compositor: without one the
      // transparent pixels come out black, and an app-paintable window shows
      // nothing the web view does not cover. The window then keeps the usual
      // visual and an opaque background in the overlay's colour.
      GdkVisual* visual =
          gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
      if (visual) {
        gtk_widget_set_app_paintable(window, TRUE);
        // The visual counts only if set before the window is realised, so this has to come before
        // the window is shown. The web view needs a clear background as well, or it would cover
        // the transparency.
        gtk_widget_set_visual(window, visual);
        alpha = true;
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
      } else {
        GdkRGBA opaque{22.0 / 255, 24.0 / 255, 30.0 / 255, 1};
        webkit_web_view_set_background_color(view, &opaque);
      }
    }
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focusable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
    // A window that takes no focus is also announced to the window manager as a utility window.
    if (!config.focusable) {
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    // A resizable window takes the size as its starting size and the user may change it. GTK
    // shrinks a fixed window to what its content requests, so there the size has to be set as a
    // request.
    if (config.resizable) {
      gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                  static_cast<int>(config.height));
      // One given minimum is enough; the other then stays at its configured value, such as 0.
      if (config.min_width || config.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(config.min_width);
        hints.min_height = static_cast<int>(config.min_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
      }
    } else {
      gtk_widget_set_size_request(window, static_cast<int>(config.width),
                                  static_cast<int>(config.height));
    }
    gtk_container_add(GTK_CONTAINER(window), view_widget);
    gtk_widget_show(view_widget);

    auto* link = new Link{this, config.label};
    // The window owns the link and frees it when it is finalised, so the signal handlers below can
    // use the pointer while the window lives.
    g_object_set_data_full(G_OBJECT(window), "quorril-link", link,
                           [](gpointer p) { delete static_cast<Link*>(p); });
    g_signal_connect(ucm, "script-message-received::quorril", G_CALLBACK(on_script_message), link);
    g_object_unref(ucm);  // the view holds it
    g_signal_connect(view_widget, "draw", G_CALLBACK(on_view_draw), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), link);
    g_signal_connect(view, "create", G_CALLBACK(on_create), link);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), link);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), link);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), link);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), link);

    Win entry;
    entry.config = config;
    entry.window = window;
    entry.view = view;
    entry.alpha = alpha;
    // Registered before the page loads and the window is shown: handle_message and on_map look the
    // window up by label and would ignore it otherwise.
    windows_[config.label] = std::move(entry);
    {
      // labels_ mirrors the keys of windows_ for other threads. Code that adds or removes a window
      // has to update both.
      std::lock_guard lock(labels_mu_);
      labels_.insert(config.label);
    }
    std::string url = std::string(kAppOrigin) + "/" + config.page;
    // The page loads even when the window stays hidden, so its scripts can already run and receive
    // events before the first show.
    webkit_web_view_load_uri(view, url.c_str());
    if (config.visible) gtk_widget_show(window);
    return {};
  }

  // Makes the window transparent to the pointer or solid again. An empty input region lets clicks
  // fall through to whatever lies below, while a null region removes the shape so that the whole
  // window takes them.
  static void apply_input_shape(Win& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    // Not realised yet: the flag stays in `w`, and on_map calls this again once there is a
    // GdkWindow.
    if (!gdk) return;
    if (w.ignore_cursor) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  }

  // Tells the pages when a compositing manager comes or goes (once per screen).
  void watch_compositor(GdkScreen* screen) {
    // Several transparent windows can share a screen. A second connection would send each change
    // to the pages twice.
    if (watched_screens_.count(screen)) return;
    watched_screens_.insert(screen);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
  }
  static void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    bool composited = gdk_screen_is_composited(screen);
    QLOG_INFO(kTarget, "The screen {} composites windows", composited ? "now" : "no longer");
    (void)s->emit(std::nullopt, kCompositorChangedEvent, composited);
  }

  // WebKitGTK paints a page kept in a bottom-up buffer (rendered with GL and
  // read back, as on X servers without DMA-BUF) through a vertical flip, and
  // adds the rectangle to redraw after the flip: a draw of part of the view
  // fills the mirror image of that part, which the clip then discards, and
  // the part keeps the window's background. Whole-view draws (a new frame of
  // the page, a focus change) come out right, so a partial one asks for a
  // whole one. Partial draws come from exposes: without a compositor, a
  // window above the view that goes away without handing the focus over
  // (the dictation overlay hiding, a notice) would otherwise leave a blank
  // block until the page next changed.
  static gboolean on_view_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double whole = static_cast<double>(gtk_widget_get_allocated_width(widget)) *
                         gtk_widget_get_allocated_height(widget);
    double drawn = 0;
    cairo_rectangle_list_t* parts = cairo_copy_clip_rectangle_list(cr);
    if (parts->status == CAIRO_STATUS_SUCCESS) {
      for (int i = 0; i < parts->num_rectangles; ++i)
        drawn += parts->rectangles[i].width * parts->rectangles[i].height;
    } else {
      drawn = whole;  // a clip that is no list of rectangles: leave it to WebKit
    }
    cairo_rectangle_list_destroy(parts);
    // For a view of 400 by 300 the whole is 120000; a clip of 100 by 50 adds up to 5000, so a full
    // redraw is queued. That one covers the whole view, drawn equals whole, and the chain stops
    // there.
    if (drawn < whole) gtk_widget_queue_draw(widget);
    // FALSE lets WebKit's own drawing go on after this handler.
    return FALSE;
  }

  // The first moment a newly shown window surely has its GdkWindow, so an input shape asked for
  // earlier takes effect here.
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* link = static_cast<Link*>(data);
    if (Win* w = link->shell->find(link->label)) apply_input_shape(*w);
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* link = static_cast<Link*>(data);
    if (link->shell->window_event_handler_) {
      // The handler's answer matters only for CloseRequested; for the focus events it is dropped,
      // and FALSE lets GTK handle them as usual.
      link->shell->window_event_handler_(link->label, WindowEvent::Focused);
    }
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* link = static_cast<Link*>(data);
    if (link->shell->window_event_handler_) {
      link->shell->window_event_handler_(link->label, WindowEvent::Unfocused);
    }
    return FALSE;
  }
  // Asks the handler whether the window may close. TRUE keeps the window, whereas FALSE lets GTK
  // destroy it after this returns. Without a handler the close goes ahead.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* link = static_cast<Link*>(data);
    Shell* s = link->shell;
    if (s->window_event_handler_ &&
        !s->window_event_handler_(link->label, WindowEvent::CloseRequested)) {
      return TRUE;  // refused
    }
    // Done before GTK destroys the widget, so no later lookup can find an entry with dead
    // pointers.
    s->forget(link->label);
    return FALSE;
  }

  void forget(const std::string& label) {
    windows_.erase(label);
    std::lock_guard lock(labels_mu_);
    labels_.erase(label);
  }

  // Keeps each view on the app's own pages: requests for a new window are dropped, and so is
  // navigation to an address outside kAppOrigin. TRUE means the decision was made here; FALSE
  // leaves it, including the decisions about responses, to WebKit's default.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_app_url(uri ? uri : "")) {
        QLOG_WARN(kTarget, "Refused navigation to {}", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
  }

  // ---- the page bridge ----------------------------------------------------
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* link = static_cast<Link*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts the text made by JSON.stringify, so a message that is not a string did not
    // come from it.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    link->shell->handle_message(link->label, message);
  }

  // Handles one page command: checks where the page comes from, parses the message, and passes the
  // request to the invoke handler with a responder bound to this window and call id.
  void handle_message(const std::string& label, const std::string& message) {
    Win* w = find(label);
    if (!w) return;
    // The address is read from the view when the message arrives and not taken from the message,
    // so the page cannot state its own origin.
    const char* uri = webkit_web_view_get_uri(w->view);
    std::string origin = uri ? uri : "";
    if (!is_app_url(origin)) {
      QLOG_WARN(kTarget, "Ignored a command from a foreign page: {}", origin);
      return;
    }
    int64_t id = 0;
    InvokeRequest request;
    try {
      auto j = nlohmann::json::parse(message);
      id = j.at("id").get<int64_t>();
      request.command = j.at("command").get<std::string>();
      // `args` may be missing and then becomes an empty object; a missing or wrongly typed `id` or
      // `command` throws and ends up in the catch below, where no reply is sent because there may
      // be no id to answer.
      request.args = j.contains("args") ? j.at("args") : nlohmann::json::object();
    } catch (const std::exception& e) {
      QLOG_WARN(kTarget, "Malformed command message: {}", e.what());
      return;
    }
    request.window = label;
    request.origin_url = origin;
    // Copied because the request is moved into the handler, while the name is still needed for the
    // "not found" reply.
    std::string command = request.command;
    // The responder keeps only the label and the id. It can therefore be used later and from
    // another thread, and a reply for a window that has closed by then is dropped in
    // run_script_soon.
    Responder responder([this, label, id](bool ok, nlohmann::json value) {
      std::string script = "window.__QUORRIL__.__reply(" + std::to_string(id) + "," +
                           (ok ? "true" : "false") + "," + js_literal(value) + ")";
      run_script_soon(label, std::move(script));
    });
    // False from the handler means that it does not know the command, and the page's promise is
    // then rejected here. With true, answering is up to the handler through its responder.
    if (!invoke_handler_ || !invoke_handler_(std::move(request), responder)) {
      responder.reject(fmt::format("Command {} not found", command));
    }
  }

  // Starts the script and does not wait: without a callback its result and errors are not looked
  // at here. Main thread only.
  void run_script(Win& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // From any thread: queued so that a reply given inside the handler reaches
  // the page after the call has returned.
  void run_script_soon(const std::string& label, std::string script) {
    (void)post([this, label, script = std::move(script)] {
      if (Win* w = find(label)) run_script(*w, script);
    });
  }

  // Sends an event to one window, or to all of them when `label` is empty. The script text is
  // built on the calling thread, so the payload need not outlive the call. Success means queued,
  // not delivered: with no matching window nothing runs and no error follows.
  Result<void> emit(std::optional<std::string> label, std::string_view event,
                    const nlohmann::json& payload) {
    if (!started_.load()) return Error("the desktop shell is not running");
    // The leading test makes the script do nothing in a document where the bridge is not defined,
    // instead of raising an error.
    std::string script = "window.__QUORRIL__&&window.__QUORRIL__.__emit(" +
                         js_literal(std::string(event)) + "," + js_literal(payload) + ")";
    return post([this, label = std::move(label), script = std::move(script)] {
      for (auto& [l, w] : windows_) {
        if (!label || *label == l) run_script(w, script);
      }
    });
  }

  // ---- the asset scheme ---------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::string path = raw ? raw : "/";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    auto q = path.find_first_of("?#");
    if (q != std::string::npos) path.resize(q);
    std::optional<Asset> asset;
    // Any path containing ".." skips the lookup and counts as not found, even when the dots are
    // part of a file name.
    if (s->assets_ && path.find("..") == std::string::npos) asset = s->assets_(path);
    if (!asset) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The stream does not copy the bytes and gets no function to free them, so asset->data must
    // stay in place until WebKit has read it all.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    // WebKit matches the bare type; the charset travels in the header.
    std::string mime(asset->mime.substr(0, asset->mime.find(';')));
    // "text/html; charset=utf-8" is cut to "text/html" here; a type without a semicolon passes
    // whole.
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    // WebKit takes its own references to the response and the stream, so those made here are given
    // back.
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- the loop -----------------------------------------------------------
  Result<int> run(const DesktopConfig& config, std::function<Result<void>()> setup) {
    // Has to come before gtk_init_check, which opens the display.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
      return Error("Failed to start the desktop shell: cannot open the X11 display");
    }
    // Stored before started_, so a thread that sees the shell as started also finds the main
    // thread's id.
    main_id_.store(std::this_thread::get_id());
    started_.store(true);
    assets_ = config.assets;

    WebKitWebContext* ctx = webkit_web_context_get_default();
    // The scheme has to be known before build_window loads the first page through it.
    webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

    if (!config.icon_png.empty()) {
      auto pix = decode_png(config.icon_png);
      // An icon that cannot be decoded is passed over, and the desktop starts without it.
      if (pix) {
        gtk_window_set_default_icon(*pix);
        g_object_unref(*pix);
      }
    }
    for (const auto& w : config.windows) {
      if (auto r = build_window(w); !r) {
        return Error("Failed to create the window " + w.label, std::move(r).error());
      }
    }
    // Set before `setup`, so an exit requested inside it or by another thread meanwhile is also
    // posted to the loop.
    loop_running_.store(true);
    if (auto r = setup(); !r) {
      finish();
      return Error("error encountered during setup hook", std::move(r).error());
    }
    // An exit requested during `setup` is seen here and the loop is not entered. One that comes
    // after this check has already found loop_running_ true, and its posted quit ends gtk_main as
    // soon as it runs.
    if (!exit_code_.load_requested()) gtk_main();
    finish();
    return exit_code_.value();
  }

  // Shuts down in a fixed order: refuse new posts, run those already accepted, then destroy the
  // windows. Destroying first would make queued window calls fail with "window not found".
  void finish() {
    {
      std::lock_guard lock(post_mu_);
      ended_.store(true);
    }
    loop_running_.store(false);
    // Work posted before the end still runs, so no thread waits for it forever.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // gtk_widget_destroy does not send a delete-event, so the close handler is not asked and
    // on_delete does not erase from windows_ during this loop.
    for (auto& [l, w] : windows_) gtk_widget_destroy(w.window);
    windows_.clear();
    std::lock_guard lock(labels_mu_);
    labels_.clear();
  }

  // The exit request, written from any thread and read by run() and ControlFace. An empty `code`
  // means that nobody has asked, which differs from a requested code of 0.
  struct ExitCode {
    std::mutex mu;
    std::optional<int> code;
    bool restart = false;
    bool load_requested() {
      std::lock_guard lock(mu);
      return code.has_value();
    }
    int value() {
      std::lock_guard lock(mu);
      return code.value_or(0);
    }
  };

  void request_exit(int code) {
    {
      std::lock_guard lock(exit_code_.mu);
      // The first request wins: after request_exit(3), a later request_exit(0) leaves 3.
      if (!exit_code_.code) exit_code_.code = code;
    }
    // The code is stored before this flag is read, while run() sets the flag before it reads the
    // code. Whichever side comes second sees the other, so no request is lost between them.
    if (loop_running_.load()) {
      (void)post([] {
        // During `setup` or the final drain no gtk_main is active, and quitting would be an error
        // in GTK.
        if (gtk_main_level() > 0) gtk_main_quit();
      });
    }
  }

  // ---- screen -------------------------------------------------------------
  static Monitor monitor_of(GdkMonitor* m) {
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1) scale = 1;
    return Monitor{r.x * scale, r.y * scale, static_cast<uint32_t>(r.width * scale),
                   static_cast<uint32_t>(r.height * scale), static_cast<double>(scale)};
  }

  // ---- tray ---------------------------------------------------------------
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  Result<void> create_tray(TrayConfig config) {
    if (tray_) return Error("the tray exists already");
    // Decoded before any state changes, so a bad icon leaves no half-made tray and create_tray can
    // be called again.
    auto pix = decode_png(config.icon.png);
    if (!pix) return std::move(pix).error();
    // Kept for the life of the shell because the menu and click callbacks read it. From here on
    // `config` is moved from, so the code below uses tray_config_.
    tray_config_ = std::move(config);
    tray_ = gtk_status_icon_new_from_pixbuf(*pix);
    g_object_unref(*pix);
    gtk_status_icon_set_tooltip_text(tray_, tray_config_.tooltip.c_str());
    gtk_status_icon_set_title(tray_, tray_config_.tooltip.c_str());
    gtk_status_icon_set_name(tray_, "quorril");
    menu_ = gtk_menu_new();
    // The menu is attached to no widget, so the shell takes over its floating reference to keep it
    // alive.
    g_object_ref_sink(menu_);
    for (const auto& item : tray_config_.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      // Each item owns a copy of its id, freed with the item, which on_menu_item hands to the
      // callback.
      g_object_set_data_full(G_OBJECT(mi), "quorril-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
      gtk_widget_show(mi);
      // Lets set_item_label find the item later. If two items share an id, the later one is the
      // one found.
      menu_items_[item.id] = mi;
    }
    g_signal_connect(tray_, "activate", G_CALLBACK(on_tray_activate), this);
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(on_tray_popup), this);
    gtk_status_icon_set_visible(tray_, TRUE);
    return {};
  }
  Result<void> set_tray_icon(const TrayIcon& icon) {
    if (!tray_) return Error("no tray icon");
    auto pix = decode_png(icon.png);
    if (!pix) return std::move(pix).error();
    gtk_status_icon_set_from_pixbuf(tray_, *pix);
    g_object_unref(*pix);
    return {};
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorril-id"));
    if (id && s->tray_config_.on_menu) s->tray_config_.on_menu(id);
  }
  static void on_tray_activate(GtkStatusIcon*, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (s->tray_config_.on_left_click) s->tray_config_.on_left_click();
  }
  static void on_tray_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    // With a null event GTK uses the event it is handling at the moment to place the menu.
    gtk_menu_popup_at_pointer(GTK_MENU(s->menu_), nullptr);
  }

  // ---- state ----------------------------------------------------------------
  std::function<bool(InvokeRequest, Responder)> invoke_handler_;
  std::function<bool(const std::string&, WindowEvent)> window_event_handler_;
  AssetLookup assets_;
  std::map<std::string, Win> windows_;    // main thread only
  std::set<GdkScreen*> watched_screens_;  // main thread only
  // Guards labels_ alone; windows_ needs no lock because it stays on the main thread.
  mutable std::mutex labels_mu_;
  std::set<std::string> labels_;
  std::atomic<std::thread::id> main_id_{};
  // Set once by run() and never cleared, even after the loop has ended.
  std::atomic<bool> started_{false};
  std::mutex post_mu_;  // orders posts against the end of the loop
  // Changed under post_mu_ and never reset, so a shell whose loop has ended accepts no more work.
  std::atomic<bool> ended_{false};
  // True from just before `setup` until finish(). It tells request_exit whether there is a loop to
  // wake.
  std::atomic<bool> loop_running_{false};
  ExitCode exit_code_;
  GtkStatusIcon* tray_ = nullptr;  // main thread only
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> menu_items_;
  TrayConfig tray_config_;
};

// ---- the interfaces, each a thin face of the one shell --------------------

class DesktopFace final : public Desktop {
 public:
  explicit DesktopFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  void set_invoke_handler(std::function<bool(InvokeRequest, Responder)> h) override {
    s_->invoke_handler_ = std::move(h);
  }
  void set_window_event_handler(std::function<bool(const std::string&, WindowEvent)> h) override {
    s_->window_event_handler_ = std::move(h);
  }
  Result<int> run(const DesktopConfig& config, std::function<Result<void>()> setup) override {
    return s_->run(config, std::move(setup));
  }

 private:
  std::shared_ptr<Shell> s_;
};

class WindowsFace final : public WindowService {
 public:
  explicit WindowsFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  bool exists(std::string_view label) const override { return s_->exists(label); }
  Result<bool> is_focused(std::string_view label) const override {
    return s_->query_window<bool>(label, [](Win& w) -> Result<bool> {
      return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window)));
    });
  }
  Result<void> create(const WindowConfig& config) override {
    // The config is copied into the closure, so the caller's object is not read from the main
    // thread.
    return s_->on_main<void>([s = s_.get(), config] { return s->build_window(config); });
  }
  Result<void> show(std::string_view label) override {
    return s_->with_window(label, [](Win& w) -> Result<void> {
      if (w.config.focusable) {
        gtk_widget_show(w.window);
      } else {
        gtk_widget_show(w.window);
        // A window that takes no focus is put above the others again at each show, whatever
        // set_always_on_top last said.
        gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);
      }
      return {};
    });
  }
  Result<void> hide(std::string_view label) override {
    return s_->with_window(label, [](Win& w) -> Result<void> {
      gtk_widget_hide(w.window);
      return {};
    });
  }
  Result<void> unminimize(std::string_view label) override {
    return s_->with_window(label, [](Win& w) -> Result<void> {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      return {};
    });
  }
  Result<void> set_focus(std::string_view label) override {
    return s_->with_window(label, [](Win& w) -> Result<void> {
      // Presenting a hidden window would also show it, so this is refused and show() has to come
      // first.
      if (!gtk_widget_get_visible(w.window)) return Error("the window is hidden");
      gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
      return {};
    });
  }
  Result<void> set_always_on_top(std::string_view label, bool on) override {
    return s_->with_window(label, [on](Win& w) -> Result<void> {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
      return {};
    });
  }
  // Positions come in pixels and GTK wants scaled units, so with scale 2 a point at x 301 moves
  // the window to 150; the division drops the odd pixel. client_origin multiplies in the other
  // direction.
  Result<void> set_position(std::string_view label, Point p) override {
    return s_->with_window(label, [p](Win& w) -> Result<void> {
      int scale = Shell::scale_of(w);
      gtk_window_move(GTK_WINDOW(w.window), p.x / scale, p.y / scale);
      return {};
    });
  }
  Result<void> set_size(std::string_view label, uint32_t width, uint32_t height) override {
    return s_->with_window(label, [width, height](Win& w) -> Result<void> {
      int scale = Shell::scale_of(w);
      int lw = static_cast<int>(width) / scale;
      int lh = static_cast<int>(height) / scale;
      // Checked after the division: a width of 1 at scale 2 gives 0, which GTK does not accept as
      // a size.
      if (lw < 1 || lh < 1) return Error("invalid window size");
      // A fixed window keeps to its size request, as set in build_window, so the request has to
      // change along with the size.
      if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) {
        gtk_widget_set_size_request(w.window, lw, lh);
      }
      gtk_window_resize(GTK_WINDOW(w.window), lw, lh);
      return {};
    });
  }
  Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return s_->with_window(label, [ignore](Win& w) -> Result<void> {
      w.ignore_cursor = ignore;
      Shell::apply_input_shape(w);
      return {};
    });
  }
  Result<bool> is_visible(std::string_view label) const override {
    return s_->query_window<bool>(label, [](Win& w) -> Result<bool> {
      return static_cast<bool>(gtk_widget_get_visible(w.window));
    });
  }
  Result<bool> shows_transparency(std::string_view label) const override {
    return s_->query_window<bool>(label, [](Win& w) -> Result<bool> {
      // Both are needed: the visual chosen at creation never changes, but the compositor can come
      // or go while the window is open.
      return w.alpha && gdk_screen_is_composited(gtk_widget_get_screen(w.window));
    });
  }
  Result<Point> client_origin(std::string_view label) const override {
    return s_->query_window<Point>(label, [](Win& w) -> Result<Point> {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      // Before the window is first realised there is no GdkWindow and so no position to report.
      if (!gdk) return Error("the window is not realised");
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      int scale = Shell::scale_of(w);
      return Point{x * scale, y * scale};
    });
  }

 private:
  std::shared_ptr<Shell> s_;
};

class ScreenFace final : public Screen {
 public:
  explicit ScreenFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  Result<std::vector<Monitor>> monitors() const override {
    return s_->on_main<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return Error("no display");
      std::vector<Monitor> out;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(Shell::monitor_of(m));
      }
      return out;
    });
  }
  std::optional<Monitor> primary_monitor() const override {
    auto r = s_->on_main<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
      if (!m) return std::optional<Monitor>();
      return std::optional<Monitor>(Shell::monitor_of(m));
    });
    // "No primary monitor" and a shell that is not running look the same to the caller: both give
    // an empty optional.
    return r ? *r : std::nullopt;
  }
  Result<Point> cursor_position() const override {
    return s_->on_main<Point>([]() -> Result<Point> {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return Error("no pointer device");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
      // The scale of the monitor under the pointer turns GDK's units into pixels; 1 is used when
      // no monitor is found there.
      int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
      return Point{x * scale, y * scale};
    });
  }

 private:
  std::shared_ptr<Shell> s_;
};

class MainFace final : public MainThread {
 public:
  explicit MainFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  Result<void> post(std::function<void()> work) override {
    // Shell::post alone would accept work before run() and leave it queued. Through this interface
    // such a post fails.
    if (!s_->started_.load()) return Error("event loop is not running");
    return s_->post(std::move(work));
  }
  bool is_main_thread() const override { return s_->is_main_thread(); }

 private:
  std::shared_ptr<Shell> s_;
};

class TrayFace final : public Tray {
 public:
  explicit TrayFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  Result<void> create(TrayConfig config) override {
    // The closure goes into a std::function, which must be copyable and calls it as const. Moving
    // the config out of a shared object works there, where moving a directly captured one would
    // not.
    auto shared = std::make_shared<TrayConfig>(std::move(config));
    return s_->on_main<void>([s = s_.get(), shared] { return s->create_tray(std::move(*shared)); });
  }
  Result<void> set_icon(const TrayIcon& icon) override {
    return s_->on_main<void>([s = s_.get(), icon] { return s->set_tray_icon(icon); });
  }
  Result<void> set_item_label(std::string_view id, std::string_view label) override {
    return s_->on_main<void>(
        [s = s_.get(), id = std::string(id), label = std::string(label)]() -> Result<void> {
          auto it = s->menu_items_.find(id);
          if (it == s->menu_items_.end()) return Error("no menu item with this id");
          gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
          return {};
        });
  }

 private:
  std::shared_ptr<Shell> s_;
};

// The window labelled "main" becomes the dialogs' parent; without one the dialog opens with no
// parent. It uses find(), so main thread only.
GtkWidget* main_parent(Shell* s) {
  if (Win* w = s->find("main")) return w->window;
  return nullptr;
}

// An extension "wav" becomes the pattern "*.wav". The chooser takes ownership of each filter, so
// none is freed here.
void add_filters(GtkFileChooser* chooser, const FileDialogOptions& options) {
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

class DialogsFace final : public Dialogs {
 public:
  explicit DialogsFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  Result<void> message(MessageKind kind, const std::string& title,
                       const std::string& text) override {
    return s_->on_main<void>([s = s_.get(), kind, title, text]() -> Result<void> {
      GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                            : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
      // The text goes through "%s" so that a percent sign in it, as in "50% done", is shown and
      // not read as a format.
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(main_parent(s)), GTK_DIALOG_MODAL, type,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      // Runs a nested loop until the dialog is answered, so posted work and window events still
      // run on the main thread meanwhile.
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      return {};
    });
  }
  Result<std::optional<std::vector<std::string>>> open_file(
      const FileDialogOptions& options) override {
    using R = std::optional<std::vector<std::string>>;
    return s_->on_main<R>([s = s_.get(), options]() -> Result<R> {
      GtkWidget* d = gtk_file_chooser_dialog_new(
          options.title.c_str(), GTK_WINDOW(main_parent(s)),
          options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
          "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_select_multiple(chooser, options.multiple);
      if (!options.default_path.empty()) {
        // Here default_path is the folder to start in; save_file uses it as the suggested file
        // name.
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      }
      add_filters(chooser, options);
      // Stays empty unless the user accepts, which is how a cancelled dialog or a closed one is
      // told apart from a choice.
      R out;
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* it = files; it; it = it->next) {
          paths.emplace_back(static_cast<char*>(it->data));
          // Each name and the list itself are separate allocations: the names are freed one by one
          // here, the list nodes afterwards.
          g_free(it->data);
        }
        g_slist_free(files);
        out = std::move(paths);
      }
      gtk_widget_destroy(d);
      return out;
    });
  }
  Result<std::optional<std::string>> save_file(const FileDialogOptions& options) override {
    using R = std::optional<std::string>;
    return s_->on_main<R>([s = s_.get(), options]() -> Result<R> {
      GtkWidget* d = gtk_file_chooser_dialog_new(
          options.title.c_str(), GTK_WINDOW(main_parent(s)), GTK_FILE_CHOOSER_ACTION_SAVE,
          "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(d);
      // The dialog itself asks before an existing file is chosen, so a returned path may already
      // exist.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.default_path.empty()) {
        gtk_file_chooser_set_current_name(chooser, options.default_path.c_str());
      }
      add_filters(chooser, options);
      R out;
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(chooser);
        if (name) {
          out = std::string(name);
          g_free(name);
        }
      }
      gtk_widget_destroy(d);
      return out;
    });
  }

 private:
  std::shared_ptr<Shell> s_;
};

class ControlFace final : public AppControl {
 public:
  explicit ControlFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  void request_exit(int code) override { s_->request_exit(code); }
  void request_restart() override {
    {
      std::lock_guard lock(s_->exit_code_.mu);
      s_->exit_code_.restart = true;
    }
    // Called after the lock is released, since request_exit takes the same mutex, which is not
    // recursive. If an exit was already requested, its code stays and only the restart flag is
    // new.
    s_->request_exit(0);
  }
  std::optional<int> exit_requested() const override {
    std::lock_guard lock(s_->exit_code_.mu);
    return s_->exit_code_.code;
  }
  bool restart_requested() const override {
    std::lock_guard lock(s_->exit_code_.mu);
    return s_->exit_code_.restart;
  }

 private:
  std::shared_ptr<Shell> s_;
};

// Opens links and files with the desktop's default application. It needs neither the shell nor its
// loop and runs on the calling thread.
class OpenerFace final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    std::string_view u(url);
    if (u.substr(0, 7) != "http://" && u.substr(0, 8) != "https://" &&
        u.substr(0, 7) != "mailto:") {
      return Error("Only http, https and mailto links can be opened");
    }
    return launch(url);
  }
  Result<void> open_path(const std::string& path) override {
    if (path.empty() || path[0] != '/') return Error("The path must be absolute");
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return Error("Invalid path: " + path);
    auto r = launch(uri);
    g_free(uri);
    return r;
  }
  Result<void> reveal_item_in_dir(const std::string& path) override {
    if (path.empty() || path[0] != '/') return Error("The path must be absolute");
    // Opens the containing folder without selecting the item: "/data/x.wav" opens "/data".
    return open_path(std::filesystem::path(path).parent_path().string());
  }

 private:
  static Result<void> launch(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return Error("Failed to open " + uri + ": " + msg);
    }
    return {};
  }
};

class EmitterFace final : public EventEmitter {
 public:
  explicit EmitterFace(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  Result<void> emit_all(std::string_view event, const nlohmann::json& payload) override {
    return s_->emit(std::nullopt, event, payload);
  }
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) override {
    // An unknown label is reported at once. A window that closes between this check and the queued
    // script is not: the event is then dropped and the call still succeeds.
    if (!s_->exists(label)) return Error("window not found");
    return s_->emit(std::string(label), event, payload);
  }

 private:
  std::shared_ptr<Shell> s_;
};

}  // namespace

// Creates one Shell and shares it among all the services except the opener, so it lives as long as
// any of them. GTK is not touched here; that begins in DesktopFace::run.
ShellServices make_gtk_services() {
  auto shell = std::make_shared<Shell>();
  ShellServices s;
  s.desktop = std::make_shared<DesktopFace>(shell);
  s.windows = std::make_shared<WindowsFace>(shell);
  s.screen = std::make_shared<ScreenFace>(shell);
  s.main_thread = std::make_shared<MainFace>(shell);
  s.tray = std::make_shared<TrayFace>(shell);
  s.dialogs = std::make_shared<DialogsFace>(shell);
  s.control = std::make_shared<ControlFace>(shell);
  s.opener = std::make_shared<OpenerFace>();
  s.emitter = std::make_shared<EmitterFace>(shell);
  return s;
}

}  // namespace quorril::platform::linux_backend
