#include "app/shell/window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/serve.h"
#include "core/json/json.h"

namespace zv::app::shell {
namespace {

namespace json = core::json;

constexpr std::string_view kIpcPrefix = "ipc://localhost/";
constexpr std::string_view kShellPrefix = "shell/";
constexpr std::string_view kShellVersion = "zv-shell 1 (WebKitGTK)";

// Deleter for std::unique_ptr, so a GObject reference is dropped on leaving the scope.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

std::string json_string(std::string_view s) {
  std::string out;
  json::write_escaped(out, s);
  return out;
}

// Geometry and flags of one window, in memory and in the state file. Size and position describe
// the window in its normal state, because on_configure leaves them alone while it is maximized or
// fullscreen.
struct WindowState {
  int width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  // Set once a real size is there, from a configure event or from a file entry with positive width
  // and height. Without it a saved entry is not applied, so the zero defaults never reach
  // gtk_window_resize.
  bool known = false;
};

class Shell;
struct IpcJob;

// One top-level window and its view.
struct Window {
  Shell* shell = nullptr;
  // Used for the access check, as the key of the saved geometry, and to find the window called
  // main.
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowState state;
};

// Lives on the stack of run_window while the main loop runs, and callbacks hold its raw address.
// Apart from port_, which start_command calls on worker threads, its fields are used on the main
// thread without a lock.
class Shell final : public WindowProbe {
 public:
  Shell(const AppContext& ctx, CommandPort port, const WindowOptions& options)
      : ctx_(ctx), port_(std::move(port)), options_(options) {}

  int run();

  // WindowProbe
  void eval(std::string script, std::function<void(bool, std::string)> done) override;
  void snapshot(std::filesystem::path png, int x, int y, std::function<void(std::int64_t)> done) override;
  std::pair<int, int> window_size() const override;
  std::string page_address() const override;
  std::string window_title() const override;
  // Only ends the main loop; run() then unsubscribes, saves the window states and returns this
  // code.
  void quit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }

 private:
  Window* create_window(const MainWindowConfig& cfg, std::string_view path);
  Window* find(WebKitWebView* view);
  Window* main_window() const;
  void install_menu(Window& w, GtkWidget* box);

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  // A null result tells WebKit that no view was made, so a page cannot get a new window this way.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);

  void handle_ipc(WebKitURISchemeRequest* request);
  void start_command(IpcJob& job);
  void complete_ipc(IpcJob& job);
  void shell_operation(Window& w, std::string_view op, const std::string& body, WebKitURISchemeRequest* request);
  void emit_to_pages(const std::string& name, const std::string& payload);

  std::filesystem::path state_file() const { return options_.data_dir / std::string(kWindowStateFile); }
  void load_states();
  void save_states();

  // Held by reference, like options_: both must outlive the Shell, which holds because run_window
  // blocks in run().
  const AppContext& ctx_;
  CommandPort port_;
  const WindowOptions& options_;
  WebKitWebContext* web_ = nullptr;
  // Held through pointers so that a Window keeps its address when the vector grows; signal
  // handlers and menu items store that address.
  std::vector<std::unique_ptr<Window>> windows_;
  // Keyed by label. Entries for windows that are not open in this run stay here and are written
  // back by save_states.
  std::map<std::string, WindowState> saved_states_;
  std::function<void()> unsubscribe_;
  bool probe_called_ = false;
  int exit_code_ = 0;
};

// --- responses ------------------------------------------------------------

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // The body is moved to the heap and GLib gets a pointer into it, so the bytes are not copied.
  // The free function deletes the string with the last reference to the bytes, which may be after
  // this function has returned.
  auto* held = new std::string(std::move(body));
  const auto size = static_cast<gint64>(held->size());
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, as the response does to the stream, so the
  // local ones can go.
  g_bytes_unref(bytes);
  std::unique_ptr<WebKitURISchemeResponse, GObjectUnref> res(webkit_uri_scheme_response_new(stream, size));
  g_object_unref(stream);
  // A status that is not named here is sent with the wording for 500.
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 403 ? "Forbidden"
                       : status == 404                   ? "Not Found"
                       : status == 413                   ? "Payload Too Large"
                                                         : "Internal Server Error";
  webkit_uri_scheme_response_set_status(res.get(), static_cast<guint>(status), reason);
  std::string ct(content_type);
  webkit_uri_scheme_response_set_content_type(res.get(), ct.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", ct.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(res.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(request, res.get());
}

void finish_ipc(WebKitURISchemeRequest* request, int status, std::string json_body) {
  finish(request, status, "application/json", std::move(json_body),
         {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}});
}

// Reads at most `cap` bytes; more than that sets `too_large` and stops, so an
// oversized body is never copied whole. Runs on a worker thread.
std::string read_capped(GInputStream* in, std::size_t cap, bool& too_large) {
  std::string out;
  too_large = false;
  // No stream means the request had no body, which is an empty string and not an error.
  if (!in) return out;
  char buf[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    // Tested before the append, so a body of exactly `cap` bytes is accepted. With a cap of 100
    // and 90 bytes held, reading 10 more passes, while reading 11 sets the flag and drops what was
    // gathered.
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      too_large = true;
      out.clear();
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// --- the app origin -----------------------------------------------------------

struct AssetJob {
  const AssetTable* table;
  // A copy, since the worker may run after the scheme handler has returned.
  std::string uri;
  AssetResponse response;
};

void Shell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // Decompression runs on GLib's worker pool; the answer is finished back here.
  GTask* task = g_task_new(nullptr, nullptr,
                           [](GObject*, GAsyncResult* res, gpointer req) {
                             auto* job = static_cast<AssetJob*>(g_task_propagate_pointer(G_TASK(res), nullptr));
                             auto* request = static_cast<WebKitURISchemeRequest*>(req);
                             if (job) {
                               finish(request, job->response.status, job->response.content_type,
                                      std::move(job->response.body), job->response.headers);
                               delete job;
                             }
                             // Drops the reference taken when the task was made, which kept the
                             // request alive while the worker ran.
                             g_object_unref(request);
                           },
                           g_object_ref(request));
  auto* job = new AssetJob{self->ctx_.assets, webkit_uri_scheme_request_get_uri(request), {}};
  // No destroy function is given, because the job comes back through g_task_return_pointer and the
  // callback deletes it. A destroy function here would free it a second time.
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<AssetJob*>(data);
    // Built on the first request. C++ lets one thread initialise a local static while others wait,
    // which matters when several workers arrive together.
    static const AssetOrigin origin = AssetOrigin::window();
    job->response = serve_app_asset(*job->table, job->uri, origin);
    g_task_return_pointer(t, job, nullptr);
  });
  // The running task holds its own reference, so the local one can be dropped at once.
  g_object_unref(task);
}

// --- commands -------------------------------------------------------------------

// One ipc:// request, from its arrival until its body has been read.
struct IpcJob {
  Shell* shell;
  WebKitURISchemeRequest* request;  // one reference, dropped when the job ends
  std::string name;
  bool shell_op;
  bool json_body;
  GInputStream* stream;  // owned; null when the request has no body
  std::string body;
  bool too_large = false;
  // Written by the worker before it returns the task and read by complete_ipc afterwards. That
  // hand-over orders the two, so no lock is needed.
  bool started = false;  // the command port knew the name
};

// Carries a command's answer from the thread that produced it to the idle callback. The callback
// also drops the request reference that start_command took.
struct PendingReply {
  WebKitURISchemeRequest* request;
  int status;
  std::string json;
};

void Shell::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->handle_ipc(request);
}

// Settles address, access and method before the body is read. Access comes before the method, so a
// refused caller gets 403 even when it sent a GET.
void Shell::handle_ipc(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = view ? find(view) : nullptr;
  const char* origin = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    origin = soup_message_headers_get_one(h, "Origin");
  }
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // The view must belong to a known window, and both the Origin header and the view's address must
  // be the application's. A missing header or address becomes an empty string, which is_own_page
  // rejects.
  bool own = w && is_own_page(origin ? origin : "", view_uri ? view_uri : "");

  std::string name = uri.substr(0, uri.find_first_of("?#"));
  if (name.compare(0, kIpcPrefix.size(), kIpcPrefix) != 0) {
    return finish_ipc(request, 404, json_string("Not found."));
  }
  name.erase(0, kIpcPrefix.size());
  bool shell_op = name.compare(0, kShellPrefix.size(), kShellPrefix) == 0;
  if (shell_op) name.erase(0, kShellPrefix.size());
  RequestKind kind = shell_op ? RequestKind::shell_operation : RequestKind::command;
  std::string label = w ? w->label : std::string();

  if (check_shell_access(ctx_.permissions, kind, name, label, own) == Access::refused) {
    return finish_ipc(request, 403, json_string(refusal_message(kind, name)));
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    return finish_ipc(request, 400, json_string("Commands are sent with POST."));
  }
  bool json_body = true;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    const char* ct = soup_message_headers_get_one(h, "Content-Type");
    // application/json is 16 characters long, so a value with parameters, such as
    // "application/json; charset=utf-8", counts as well. A missing header is taken as JSON, and
    // the comparison is case-sensitive.
    json_body = !ct || std::string_view(ct).substr(0, 16) == "application/json";
  }

  // The body is read, and a command's arguments parsed, on GLib's worker pool:
  // a large body must not stall painting and events. Shell operations touch
  // GTK, so they go on back on the main thread.
  auto* job = new IpcJob{this, request, std::move(name), shell_op, json_body,
                         webkit_uri_scheme_request_get_http_body(request), {}};
  g_object_ref(request);
  GTask* task = g_task_new(nullptr, nullptr,
                           [](GObject*, GAsyncResult* res, gpointer) {
                             std::unique_ptr<IpcJob> job(
                                 static_cast<IpcJob*>(g_task_propagate_pointer(G_TASK(res), nullptr)));
                             job->shell->complete_ipc(*job);
                             g_object_unref(job->request);
                           },
                           nullptr);
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<IpcJob*>(data);
    job->body = read_capped(job->stream, kMaxRequestBody, job->too_large);
    // Releases the stream as soon as the body is in memory; g_clear_object does nothing on null,
    // the case of a request without a body.
    g_clear_object(&job->stream);
    // Oversized bodies and shell operations skip the port, and complete_ipc answers them on the
    // main thread.
    if (!job->too_large && !job->shell_op) job->shell->start_command(*job);
    g_task_return_pointer(t, job, nullptr);
  });
  g_object_unref(task);
}

// Any thread: touches only the command port.
void Shell::start_command(IpcJob& job) {
  WebKitURISchemeRequest* request = job.request;
  // A second reference, for the answer. The job's own is dropped once complete_ipc has run, which
  // can be long before a slow command replies. It is taken ahead of invoke because the reply may
  // come before invoke returns.
  g_object_ref(request);
  job.started = port_.invoke(job.name, std::move(job.body), job.json_body, [request](bool ok, std::string json) {
    // Any thread: the request is finished on the main thread.
    auto* p = new PendingReply{request, ok ? 200 : 400, std::move(json)};
    g_idle_add_once(
        [](gpointer data) {
          std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
          finish_ipc(p->request, p->status, std::move(p->json));
          g_object_unref(p->request);
        },
        p);
  });
  // An unknown name gets no reply, so the extra reference is dropped here and complete_ipc sends
  // the 404.
  if (!job.started) g_object_unref(request);
}

// Main thread, once the body has been read.
void Shell::complete_ipc(IpcJob& job) {
  // This comes first because an oversized command was never started either, and would otherwise be
  // reported as not found.
  if (job.too_large) {
    return finish_ipc(job.request, 413, json_string(fmt::format("The request body is over {} MiB.",
                                                                kMaxRequestBody / (1024 * 1024))));
  }
  if (job.shell_op) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(job.request);
    // The window is looked up afresh and not carried in the job; a missing view or an unmatched
    // one ends in a 400.
    Window* w = view ? find(view) : nullptr;
    if (!w) return finish_ipc(job.request, 400, json_string("The window has closed."));
    return shell_operation(*w, job.name, job.body, job.request);
  }
  // A started command is left alone, as its reply arrives through PendingReply. Answering here too
  // would finish the request twice.
  if (!job.started) finish_ipc(job.request, 404, port_.not_found(job.name));
}

// --- shell operations ---------------------------------------------------------

void Shell::shell_operation(Window& w, std::string_view op, const std::string& body,
                            WebKitURISchemeRequest* request) {
  // Access was decided in handle_ipc, so the chain below only picks the operation by name. Each
  // branch has to finish the request once; the dialogs do so later, from their response handler.
  auto ok = [&](std::string json) { finish_ipc(request, 200, std::move(json)); };
  // An empty body stands for an object without arguments. A body that does not parse is not
  // refused: the two helpers then give an empty string or false, as they do for a missing key or a
  // value of another type.
  auto args = json::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
  auto arg_string = [&](std::string_view key) -> std::string {
    if (!args || !args->is_object()) return {};
    const json::Value* v = args->find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto arg_bool = [&](std::string_view key) {
    if (!args || !args->is_object()) return false;
    const json::Value* v = args->find(key);
    return v && v->is_bool() && v->as_bool();
  };

  if (op == "app:name") return ok(json_string(ctx_.product_name));
  if (op == "app:version") return ok(json_string(ctx_.version));
  if (op == "app:identifier") return ok(json_string(ctx_.identifier));
  if (op == "app:shell_version") return ok(json_string(kShellVersion));
  if (op == "app:bundle_type") return ok(json_string("deb"));
  if (op == "app:supports_multiple_windows") return ok("true");
  if (op == "window:title") return ok(json_string(gtk_window_get_title(GTK_WINDOW(w.window))));
  if (op == "window:is_maximized") return ok(gtk_window_is_maximized(GTK_WINDOW(w.window)) ? "true" : "false");
  if (op == "window:inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    // Doubled braces are literal in fmt, so a window of 800 by 600 gives
    // {"width":800,"height":600}.
    return ok(fmt::format(R"({{"width":{},"height":{}}})", width, height));
  }
  if (op == "window:toggle_maximize" || op == "window:internal_toggle_maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(w.window))) {
      gtk_window_unmaximize(GTK_WINDOW(w.window));
    } else {
      gtk_window_maximize(GTK_WINDOW(w.window));
    }
    return ok("null");
  }
  if (op == "window:start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // The page's request carries no GDK event, so the drag starts from the pointer's present
    // position with button 1. Without a seat or a pointer the position stays at 0, 0.
    int x = 0, y = 0;
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_device_get_position(pointer, nullptr, &x, &y);
    }
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    return ok("null");
  }
  if (op == "updater:check") return ok("null");  // no update channel on Linux
  if (op == "window-state:filename") return ok(json_string(kWindowStateFile));
  if (op == "window-state:save_window_state") {
    save_states();
    return ok("null");
  }
  // Nothing is left to do here, as create_window applies the saved state when it builds the
  // window.
  if (op == "window-state:restore_state") return ok("null");
  if (op == "process:restart") {
    // Saved first because a successful execv replaces the process, and the save at the end of
    // run() is never reached. execv returns only when it fails, which leads to the 400 below.
    save_states();
    char path[4096];
    // readlink writes no terminator, so one byte is held back for the zero stored at path[n].
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
      path[n] = 0;
      char* argv[] = {path, nullptr};
      execv(path, argv);
    }
    return finish_ipc(request, 400, json_string("The program could not be restarted."));
  }
  if (op == "dialog:open" || op == "dialog:save") {
    bool save = op == "dialog:save";
    bool directory = arg_bool("directory");
    std::string title = arg_string("title");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? (save ? "Save" : "Open") : title.c_str(), GTK_WINDOW(w.window),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    std::string def = arg_string("defaultPath");
    if (!def.empty()) {
      // A save dialog gets just the file name, so /tmp/a/report.csv proposes report.csv. An open
      // dialog selects the full path.
      if (save) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), std::filesystem::path(def).filename().c_str());
      } else {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), def.c_str());
      }
    }
    // The dialog is still open when this call returns and the job's reference is dropped, so the
    // response handler needs a reference of its own.
    g_object_ref(request);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer req) {
                       auto* request = static_cast<WebKitURISchemeRequest*>(req);
                       // Cancelling or closing the dialog is not an error: the page gets status
                       // 200 with null in place of a path.
                       std::string answer = "null";
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           answer = json_string(f);
                           g_free(f);
                         }
                       }
                       finish_ipc(request, 200, answer);
                       g_object_unref(request);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     request);
    gtk_widget_show(dialog);
    return;
  }
  // Granted, but this shell has no such operation.
  finish_ipc(request, 400, json_string(fmt::format("Shell operation {} is not available in this shell.", op)));
}

// --- events ---------------------------------------------------------------------

void Shell::emit_to_pages(const std::string& name, const std::string& payload) {
  for (const auto& w : windows_) {
    // The entries become the arguments name and payload of the function body below. The payload
    // has to be JSON text, since the page parses it. The finished variant is floating and the call
    // takes it over, so there is nothing to unreference.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The payload travels as data and is parsed by the page: no script text is built from it.
    static constexpr char kBody[] =
        "if (typeof window.__zvEmit === 'function') return window.__zvEmit(name, JSON.parse(payload));";
    webkit_web_view_call_async_javascript_function(w->view, kBody, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
}

// --- navigation -----------------------------------------------------------------

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  // FALSE leaves the decision to WebKit, while TRUE says it was made here. Responses go back
  // because the cast below is valid only for the navigation and new-window types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_address(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Other origins, and every new window a page opens by itself.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // The caller hears of the first finished load of the main window and of no other.
  if (event != WEBKIT_LOAD_FINISHED || self->probe_called_ || !self->options_.on_page_loaded) return;
  Window* w = self->find(view);
  if (!w || w->label != "main") return;
  // Set before the call, so neither a load started by the callback nor a later reload reports
  // again.
  self->probe_called_ = true;
  self->options_.on_page_loaded(*self);
}

// --- window state -----------------------------------------------------------------

void Shell::load_states() {
  // An empty data directory turns persistence off, here and in save_states.
  if (options_.data_dir.empty()) return;
  std::ifstream in(state_file(), std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v || !v->is_object()) return;  // an unreadable file is ignored and rewritten on close
  for (const auto& m : v->members()) {
    if (!m.value.is_object()) continue;
    WindowState s;
    // A key that is missing or has another type leaves the default in place, so an entry with only
    // width and height is still usable.
    auto num = [&](std::string_view k, int& out) {
      if (const json::Value* x = m.value.find(k); x && x->is_number()) out = static_cast<int>(x->as_double());
    };
    auto flag = [&](std::string_view k, bool& out) {
      if (const json::Value* x = m.value.find(k); x && x->is_bool()) out = x->as_bool();
    };
    num("width", s.width);
    num("height", s.height);
    num("x", s.x);
    num("y", s.y);
    num("prev_x", s.prev_x);
    num("prev_y", s.prev_y);
    flag("maximized", s.maximized);
    flag("visible", s.visible);
    flag("decorated", s.decorated);
    flag("fullscreen", s.fullscreen);
    // Derived and not stored: an entry of 0 by 0 stays in the map, but create_window passes over
    // it.
    s.known = s.width > 0 && s.height > 0;
    saved_states_[m.key] = s;
  }
}

// Merges the current windows into the saved map and writes the whole map. It runs when a window is
// closed, before a restart, when a page asks for it and at the end of run().
void Shell::save_states() {
  if (options_.data_dir.empty()) return;
  for (const auto& w : windows_) {
    // A window without usable geometry does not overwrite the entry from an earlier run.
    if (w->state.known) saved_states_[w->label] = w->state;
  }
  std::string text;
  json::Writer out(text, true);
  out.begin_object();
  for (const auto& [label, s] : saved_states_) {
    out.key(label).begin_object();
    out.member_i64("width", s.width).member_i64("height", s.height).member_i64("x", s.x).member_i64("y", s.y);
    out.member_i64("prev_x", s.prev_x).member_i64("prev_y", s.prev_y);
    out.member("maximized", s.maximized).member("visible", s.visible);
    out.member("decorated", s.decorated).member("fullscreen", s.fullscreen);
    out.end_object();
  }
  out.end_object();
  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  // Written beside and renamed over, so a crash never leaves half a file.
  std::filesystem::path tmp = state_file();
  tmp += ".tmp";
  {
    // The enclosing block closes the file before the rename. When opening or flushing fails, the
    // function returns and the previous state file stays as it was.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << text << '\n';
    if (!f.flush()) return;
  }
  // Set on the temporary file, so the access is already narrowed when the state file appears under
  // its name. The overloads with an error code report failure without throwing, which matters as
  // GTK callbacks lead here.
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  std::filesystem::rename(tmp, state_file(), ec);
}

gboolean Shell::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkWindow* win = GTK_WINDOW(widget);
  // Skipping these two states keeps the normal geometry, so a window closed while maximized still
  // has a size to go back to.
  if (!gtk_window_is_maximized(win) && !(w->state.fullscreen)) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    // The old position moves to prev first: going from x 100 to x 140 leaves prev_x 100 and x 140.
    // An event that changes only the size makes the two equal.
    w->state.prev_x = w->state.x;
    w->state.prev_y = w->state.y;
    w->state.x = x;
    w->state.y = y;
    w->state.width = width;
    w->state.height = height;
    w->state.known = true;
  }
  // FALSE lets GTK handle the event as well; TRUE would stop it before its own configure handler
  // ran.
  return FALSE;
}

// The event carries a bit mask of the whole new state, not just the change. The fullscreen flag
// kept here is what on_configure and the Fullscreen menu entry go by.
gboolean Shell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Saves while the window still exists. FALSE then lets GTK destroy it, which leads to the destroy
// handler set in create_window.
gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->save_states();
  return FALSE;
}

// --- windows ----------------------------------------------------------------------

Window* Shell::find(WebKitWebView* view) {
  for (auto& w : windows_) {
    if (w->view == view) return w.get();
  }
  // handle_ipc treats a view without a window as a page that is not the application's own.
  return nullptr;
}

// The probe methods work on this window; null means that none with the label main has been
// created.
Window* Shell::main_window() const {
  for (const auto& w : windows_) {
    if (w->label == "main") return w.get();
  }
  return nullptr;
}

void Shell::install_menu(Window& w, GtkWidget* box) {
  GtkWidget* bar = gtk_menu_bar_new();
  // A null text makes a separator, and a text without an action makes a greyed entry such as Hide
  // Others. The actions are lambdas without captures, which is what lets them convert to plain
  // function pointers.
  struct Item {
    const char* text;
    const char* accel;  // shown only: the page keeps its own keys
    void (*act)(Window&);
  };
  auto add_menu = [&](const char* title, std::initializer_list<Item> items) {
    GtkWidget* menu = gtk_menu_new();
    for (const Item& it : items) {
      GtkWidget* mi = it.text ? gtk_menu_item_new_with_label(it.text) : gtk_separator_menu_item_new();
      if (it.text && it.accel) {
        // An item made with a label has a GtkAccelLabel as its child; a separator has none, hence
        // the test on the text.
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(mi));
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(it.accel, &key, &mods);
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
      if (it.act) {
        // Stored on the menu item because the Item list is gone by the time the user clicks. One
        // handler can then serve all entries with an action.
        g_object_set_data(G_OBJECT(mi), "zv-act", reinterpret_cast<gpointer>(it.act));
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer win) {
                           auto act = reinterpret_cast<void (*)(Window&)>(g_object_get_data(G_OBJECT(item), "zv-act"));
                           act(*static_cast<Window*>(win));
                         }),
                         &w);
      }
      if (!it.act && it.text) gtk_widget_set_sensitive(mi, FALSE);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    GtkWidget* top = gtk_menu_item_new_with_label(title);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  };
  add_menu("Zorvantis",
           {{"About Zorvantis", nullptr,
             [](Window& w) {
               gtk_show_about_dialog(GTK_WINDOW(w.window), "program-name", "Zorvantis", "version", core::kProgramVersion, nullptr);
             }},
            {nullptr, nullptr, nullptr},
            {"Hide", "<Primary>h", [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }},
            {"Hide Others", nullptr, nullptr},
            {nullptr, nullptr, nullptr},
            {"Quit", "<Primary>q", [](Window& w) { w.shell->quit(0); }}});
  add_menu("Edit", {{"Undo", "<Primary>z", [](Window& w) { webkit_web_view_execute_editing_command(w.view, "Undo"); }},
                    {"Redo", "<Primary><Shift>z",
                     [](Window& w) { webkit_web_view_execute_editing_command(w.view, "Redo"); }},
                    {nullptr, nullptr, nullptr},
                    {"Cut", "<Primary>x",
                     [](Window& w) { webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_CUT); }},
                    {"Copy", "<Primary>c",
                     [](Window& w) { webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_COPY); }},
                    {"Paste", "<Primary>v",
                     [](Window& w) { webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_PASTE); }},
                    {"Select All", "<Primary>a", [](Window& w) {
                       webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
                     }}});
  add_menu("Window", {{"Minimize", nullptr, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }},
                      {"Maximize", nullptr,
                       [](Window& w) {
                         if (gtk_window_is_maximized(GTK_WINDOW(w.window))) {
                           gtk_window_unmaximize(GTK_WINDOW(w.window));
                         } else {
                           gtk_window_maximize(GTK_WINDOW(w.window));
                         }
                       }},
                      {"Fullscreen", nullptr, [](Window& w) {
                         w.state.fullscreen ? gtk_window_unfullscreen(GTK_WINDOW(w.window))
                                            : gtk_window_fullscreen(GTK_WINDOW(w.window));
                       }}});
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

// Builds a window with its menu and view, gives it saved or configured geometry and starts loading
// its page. web_ and saved_states_ have to be ready, so run() prepares both first. The returned
// Window stays owned by windows_.
Window* Shell::create_window(const MainWindowConfig& cfg, std::string_view path) {
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = cfg.label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(cfg.min_width);
  hints.min_height = static_cast<int>(cfg.min_height);
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_deletable(win, cfg.closable);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  gtk_window_set_accept_focus(win, cfg.focusable);

  // The icon data is not copied and so must outlive the pixbuf; it belongs to the AppContext. It
  // is read as 8-bit RGBA, with rows of kWindowIconSide * 4 bytes and no padding.
  GBytes* icon_bytes = g_bytes_new_static(ctx_.window_icon.data(), ctx_.window_icon.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide, kWindowIconSide,
                                              kWindowIconSide * 4);
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);
  g_bytes_unref(icon_bytes);

  // The window shows the page's colour, not the theme's, until the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  // Each channel is two hex digits padded with zero, so 255, 16, 0 gives #ff1000. The doubled
  // braces come out as single ones in the CSS.
  std::string rule = fmt::format("window.zv-window {{ background-color: #{:02x}{:02x}{:02x}; }}", cfg.background.r,
                                 cfg.background.g, cfg.background.b);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(gtk_widget_get_style_context(w->window), "zv-window");
  g_object_unref(css);

  // The web context can be set only at construction, hence g_object_new. The view has to use web_,
  // since the zv and ipc schemes are registered there.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, nullptr));
  // GdkRGBA channels run from 0 to 1, so 255 becomes 1.0.
  GdkRGBA bg{cfg.background.r / 255.0, cfg.background.g / 255.0, cfg.background.b / 255.0, cfg.background.a / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  install_menu(*w, box);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);

  if (auto it = saved_states_.find(cfg.label); it != saved_states_.end() && it->second.known) {
    const WindowState& s = it->second;
    // A saved size below the minimum is raised to it: 300 with a minimum of 800 gives 800. Size
    // and position are set ahead of maximizing or fullscreen, so the window has a normal geometry
    // to return to.
    gtk_window_resize(win, std::max(s.width, hints.min_width), std::max(s.height, hints.min_height));
    gtk_window_move(win, s.x, s.y);
    if (s.maximized) gtk_window_maximize(win);
    if (s.fullscreen) gtk_window_fullscreen(win);
    // Copied so that a save made before the first configure event writes the old geometry back.
    w->state = s;
  } else {
    if (cfg.maximized) gtk_window_maximize(win);
    if (cfg.fullscreen) gtk_window_fullscreen(win);
  }
  // The address stays valid after the move into windows_ below, because only the owning pointer
  // moves.
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     // Closing another window leaves the program running while the main one is
                     // visible. If that one is missing or hidden, the loop ends.
                     if (!shell->main_window() || !gtk_widget_get_visible(shell->main_window()->window)) {
                       gtk_main_quit();
                     }
                   }),
                   this);

  std::string address = fmt::format("{}/{}", kAppOrigin, path);
  webkit_web_view_load_uri(w->view, address.c_str());
  if (cfg.visible) gtk_widget_show_all(w->window);
  if (cfg.focus) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  windows_.push_back(std::move(w));
  return windows_.back().get();
}

int Shell::run() {
  web_ = webkit_web_context_new();
  // The sandbox has to be chosen before the first web process starts, so it comes before any view
  // is made.
  webkit_web_context_set_sandbox_enabled(web_, TRUE);
  webkit_web_context_set_cache_model(web_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "zv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "zv");
  webkit_security_manager_register_uri_scheme_as_secure(sm, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "ipc");
  webkit_web_context_register_uri_scheme(web_, "zv", on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_, "ipc", on_ipc_scheme, this, nullptr);

  // Comes before the windows are made, since create_window looks up the saved geometry by label.
  load_states();
  if (port_.subscribe) {
    unsubscribe_ = port_.subscribe([this](std::string_view name, const std::string& payload) {
      // Listeners run on any thread; pages are called on the main thread.
      auto* ev = new std::pair<std::string, std::string>(std::string(name), payload);
      struct Hop {
        Shell* shell;
        std::pair<std::string, std::string>* ev;
      };
      g_idle_add_once(
          [](gpointer data) {
            std::unique_ptr<Hop> hop(static_cast<Hop*>(data));
            std::unique_ptr<std::pair<std::string, std::string>> ev(hop->ev);
            hop->shell->emit_to_pages(ev->first, ev->second);
          },
          new Hop{this, ev});
    });
  }

  for (const MainWindowConfig& cfg : ctx_.windows) {
    if (cfg.create_at_start) create_window(cfg, cfg.page == "index.html" ? "" : cfg.page);
  }
  gtk_main();
  // Events are cut off first, because the listener holds a pointer to this Shell. The save after
  // it covers an exit through quit(), where no window was closed.
  if (unsubscribe_) unsubscribe_();
  save_states();
  return exit_code_;
}

// --- the probe ----------------------------------------------------------------------

struct EvalJob {
  std::function<void(bool, std::string)> done;
};

// Runs `script` in the main page and calls `done` once from the main loop, with true and the
// result as JSON or with false and the error text. The script needs a return: "return 1 + 1" gives
// 2.
void Shell::eval(std::string script, std::function<void(bool, std::string)> done) {
  Window* w = main_window();
  auto* job = new EvalJob{std::move(done)};
  // A function body: a returned promise is awaited.
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "evaluation failed";
          if (err) g_error_free(err);
          return job->done(false, msg);
        }
        // undefined has no JSON form, so it is reported as null, as is a value that yields no
        // text. g_free accepts the null pointer.
        char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(v);
        job->done(true, out);
      },
      job);
}

struct SnapJob {
  std::filesystem::path png;
  int x, y;
  std::function<void(std::int64_t)> done;
};

// Writes the visible part of the main page to `png` and passes `done` the colour at x, y. The
// result is -1 when there is no image, its format is not one of the two handled, or the point lies
// past the right or bottom edge.
void Shell::snapshot(std::filesystem::path png, int x, int y, std::function<void(std::int64_t)> done) {
  Window* w = main_window();
  auto* job = new SnapJob{std::move(png), x, y, std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<SnapJob> job(static_cast<SnapJob*>(data));
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (!s) return job->done(-1);
        cairo_surface_write_to_png(s, job->png.c_str());
        std::int64_t rgb = -1;
        // Pending drawing has to reach memory before the pixels are read directly.
        cairo_surface_flush(s);
        if (cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32 ||
            cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24) {
          int wdt = cairo_image_surface_get_width(s), hgt = cairo_image_surface_get_height(s);
          if (job->x < wdt && job->y < hgt) {
            // The stride is in bytes and may be more than width * 4, so the row is found by byte
            // arithmetic and only then read as 32-bit pixels.
            const unsigned char* row = cairo_image_surface_get_data(s) + job->y * cairo_image_surface_get_stride(s);
            std::uint32_t px = reinterpret_cast<const std::uint32_t*>(row)[job->x];
            // Both formats keep red, green and blue in the low 24 bits, so 0xff1a2b3c becomes
            // 0x1a2b3c. The result cannot be negative, which keeps it apart from -1.
            rgb = px & 0xffffff;
          }
        }
        cairo_surface_destroy(s);
        job->done(rgb);
      },
      job);
}

std::pair<int, int> Shell::window_size() const {
  // Without a main window the size is reported as 0 by 0.
  int width = 0, height = 0;
  if (Window* w = main_window()) gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return {width, height};
}

std::string Shell::page_address() const {
  Window* w = main_window();
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  // The address may be null, and a std::string must not be built from a null pointer.
  return uri ? uri : "";
}

std::string Shell::window_title() const {
  Window* w = main_window();
  const char* t = w ? gtk_window_get_title(GTK_WINDOW(w->window)) : nullptr;
  return t ? t : "";
}

}  // namespace

bool is_own_address(std::string_view address) {
  return address == kAppOrigin || (address.substr(0, kAppOrigin.size()) == kAppOrigin &&
                                   address.size() > kAppOrigin.size() && address[kAppOrigin.size()] == '/');
}

// The origin has to match exactly, so an empty header and the opaque origin null both fail.
bool is_own_page(std::string_view origin_header, std::string_view view_address) {
  return origin_header == kAppOrigin && is_own_address(view_address);
}

// A successful call also initialises GTK; run_window makes the same call again before it builds
// the Shell.
bool display_available() { return gtk_init_check(nullptr, nullptr); }

// Blocks until the main loop ends and returns the exit code given to quit(), or 0 if it was not
// called. Without a display it returns 1 and no Shell is built.
int run_window(const AppContext& context, CommandPort port, const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("error while running Zorvantis: no display\n", stderr);
    return 1;
  }
  Shell shell(context, std::move(port), options);
  return shell.run();
}

}  // namespace zv::app::shell
