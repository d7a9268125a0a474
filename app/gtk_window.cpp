#include "app/gtk_window.h"

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace ml {

namespace {

void onPlayClicked(GtkButton*, gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    self->frontEnd->clickPlay();
}

void onRenderClicked(GtkButton*, gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    self->frontEnd->clickRender();
}

// A press anywhere outside the controls starts the window manager's move-drag.
gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(widget)), static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
    }
    return FALSE;
}

gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    if (event->keyval == GDK_KEY_Escape && self->quitReason == nullptr) self->quitReason = "escape-in-window";
    return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    if (self->quitReason == nullptr) self->quitReason = "window-manager";
    return TRUE;  // the program ends and destroys the window itself
}

gboolean onTerminate(gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    if (self->quitReason == nullptr) self->quitReason = "SIGTERM";
    return G_SOURCE_CONTINUE;
}

gboolean onInterrupt(gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    if (self->quitReason == nullptr) self->quitReason = "SIGINT";
    return G_SOURCE_CONTINUE;
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    if (self->trace) {
        std::fprintf(self->trace, "window %d %d %d %d\n", event->x, event->y, event->width, event->height);
        std::fflush(self->trace);
    }
    return FALSE;
}

// For the tests: where each control landed and how much room its text asks
// for, so that overlaps and cut text can be told from outside.
void onAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    if (!self->trace) return;
    int minimumWidth = 0, naturalWidth = 0, minimumHeight = 0, naturalHeight = 0;
    gtk_widget_get_preferred_width(widget, &minimumWidth, &naturalWidth);
    gtk_widget_get_preferred_height(widget, &minimumHeight, &naturalHeight);
    std::fprintf(self->trace, "allocation %s %d %d %d %d %d %d\n", gtk_widget_get_name(widget), allocation->x,
                 allocation->y, allocation->width, allocation->height, naturalWidth, naturalHeight);
    std::fflush(self->trace);
}

// While an export runs, input events are swallowed so that clicks are ignored
// rather than queued; everything else (drawing, configure) goes through.
bool gDropInput = false;

void filterEvent(GdkEvent* event, gpointer) {
    if (gDropInput) {
        switch (event->type) {
            case GDK_BUTTON_PRESS:
            case GDK_2BUTTON_PRESS:
            case GDK_3BUTTON_PRESS:
            case GDK_BUTTON_RELEASE:
            case GDK_KEY_PRESS:
            case GDK_KEY_RELEASE:
            case GDK_MOTION_NOTIFY:
                return;
            default:
                break;
        }
    }
    gtk_main_do_event(event);
}

GtkWidget* flatButton(const char* text, const char* name) {
    GtkWidget* button = gtk_button_new_with_label(text);
    gtk_widget_set_name(button, name);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    return button;
}

// The address stays greyed as a disabled control's text, but at three
// quarters of the way from the background to the text colour it keeps a
// contrast of about 5.5:1 on the usual light theme, above the 4.5:1 small text
// needs.
const char* kCss =
    "window { border: 1px solid @borders; }"
    "button { padding: 0 4px; min-height: 0; border: 1px solid @borders; border-radius: 0; }"
    "label#address { color: mix(@theme_fg_color, @theme_bg_color, 0.25); font: 8pt sans; }"
    "label#address.status { color: @theme_fg_color; }"
    "label#address.failed { color: @error_color; }"
    "progressbar { -GtkProgressBar-min-horizontal-bar-width: 0; }"
    "progressbar trough { min-width: 0; min-height: 10px; border-radius: 0; }"
    "progressbar progress { min-height: 10px; border-radius: 0; }";

// Positions and sizes of the controls in the window's client area at the
// usual text size.
struct Place {
    int x, y, width, height;
};
constexpr Place kPlayPlace{10, 9, 100, 21};
constexpr Place kLabelPlace{118, 10, 149, 17};
constexpr Place kRenderPlace{10, 33, 100, 21};
constexpr Place kProgressPlace{118, 37, 150, 12};
// A status takes the label's place and the progress bar's, with the room
// between: two or three lines of the label's text.
constexpr Place kStatusPlace{118, 4, 150, 50};

// How much larger than its place a control's text makes it (1 or less when
// it fits).
double growthFor(GtkWidget* widget, const Place& place) {
    int minimum = 0, naturalWidth = 0, naturalHeight = 0;
    gtk_widget_get_preferred_width(widget, &minimum, &naturalWidth);
    gtk_widget_get_preferred_height(widget, &minimum, &naturalHeight);
    const double w = static_cast<double>(naturalWidth) / place.width;
    const double h = static_cast<double>(naturalHeight) / place.height;
    return w > h ? w : h;
}

void putAt(GtkWidget* layout, GtkWidget* widget, const Place& place, double scale) {
    gtk_widget_set_size_request(widget, static_cast<int>(std::ceil(place.width * scale)),
                                static_cast<int>(std::ceil(place.height * scale)));
    gtk_fixed_move(GTK_FIXED(layout), widget, static_cast<int>(std::lround(place.x * scale)),
                   static_cast<int>(std::lround(place.y * scale)));
}

}  // namespace

void GtkPlayerWindow::create(FrontEnd* commands) {
    frontEnd = commands;
    if (const char* path = std::getenv("MEADOWLIGHTS_TRACE"); path && *path) trace = std::fopen(path, "a");

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gdk_event_handler_set(filterEvent, nullptr, nullptr);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);

    layout = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), layout);

    playButton = flatButton("Play", "play");
    gtk_fixed_put(GTK_FIXED(layout), playButton, 0, 0);

    label = gtk_label_new(kGroupAddress);
    gtk_widget_set_name(label, "address");
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    // A longer message shows its start and end; the tooltip holds all of it.
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_set_sensitive(label, FALSE);
    gtk_fixed_put(GTK_FIXED(layout), label, 0, 0);

    renderButton = flatButton("Render Wave", "render");
    gtk_fixed_put(GTK_FIXED(layout), renderButton, 0, 0);

    progressBar = gtk_progress_bar_new();
    gtk_widget_set_name(progressBar, "progress");
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar), 0.0);
    gtk_fixed_put(GTK_FIXED(layout), progressBar, 0, 0);

    // At the usual text size every text fits its place and the window is
    // 280 by 66. Larger text (a higher DPI or text scale) scales the whole
    // layout by what the most crowded control needs, so nothing overlaps or
    // runs off the edge.
    scale = 1.0;
    for (GtkWidget* widget : {playButton, label, renderButton, progressBar}) gtk_widget_show(widget);
    for (auto [widget, place] : {std::pair{playButton, kPlayPlace}, std::pair{label, kLabelPlace},
                                 std::pair{renderButton, kRenderPlace}, std::pair{progressBar, kProgressPlace}}) {
        const double growth = growthFor(widget, place);
        if (growth > scale) scale = growth;
    }
    putAt(layout, playButton, kPlayPlace, scale);
    putAt(layout, label, kLabelPlace, scale);
    putAt(layout, renderButton, kRenderPlace, scale);
    putAt(layout, progressBar, kProgressPlace, scale);
    const int width = static_cast<int>(std::lround(kWindowWidth * scale));
    const int height = static_cast<int>(std::lround(kWindowHeight * scale));
    // Exactly this size: a window that may not be resized would follow its
    // contents' natural size instead, and a long message in the label would
    // widen it.
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_set_size_request(window, width, height);
    GdkGeometry size{};
    size.min_width = size.max_width = width;
    size.min_height = size.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &size,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));

    GdkRectangle screen{0, 0, width, height};
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
        gdk_monitor_get_geometry(monitor, &screen);
    } else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0)) {
        gdk_monitor_get_geometry(first, &screen);
    }
    gtk_window_move(GTK_WINDOW(window), screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2);

    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(playButton, "clicked", G_CALLBACK(onPlayClicked), this);
    g_signal_connect(renderButton, "clicked", G_CALLBACK(onRenderClicked), this);
    g_signal_connect(window, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), this);
    for (GtkWidget* widget : {playButton, label, renderButton, progressBar})
        g_signal_connect(widget, "size-allocate", G_CALLBACK(onAllocate), this);

    // SIGTERM (kill, a session ending) and SIGINT (Ctrl-C in the terminal that
    // started us) end the program as Escape does, through the loop, so the
    // sound device is closed and the status is 0. The sources stay for the
    // whole run: removing them would bring back the default action while
    // the sound device is still closing.
    g_unix_signal_add(SIGTERM, onTerminate, this);
    g_unix_signal_add(SIGINT, onInterrupt, this);
}

void GtkPlayerWindow::show() {
    gtk_widget_show_all(window);
    gtk_widget_queue_draw(window);
    traceLine("shown", kWindowTitle);
}

void GtkPlayerWindow::destroy() {
    traceLine("quit", quitReason != nullptr ? quitReason : "");
    if (statusTimer != 0) g_source_remove(statusTimer);
    statusTimer = 0;
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    traceLine("destroyed", "");
}

bool GtkPlayerWindow::quitRequested() {
    if (quitReason != nullptr) return true;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
        Display* x = gdk_x11_display_get_xdisplay(display);
        const KeyCode code = XKeysymToKeycode(x, GDK_KEY_Escape);
        char keys[32];
        XQueryKeymap(x, keys);
        if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) {
            // A press in our own window is on its way as an event as well:
            // take it, so the reason says where the key was pressed.
            handlePendingEvents();
            if (quitReason == nullptr) quitReason = "escape-key";
        }
    }
#endif
    return quitReason != nullptr;
}

bool GtkPlayerWindow::handlePendingEvents() {
    bool any = false;
    while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
        any = true;
    }
    return any;
}

void GtkPlayerWindow::setPlayText(const char* text) {
    gtk_button_set_label(GTK_BUTTON(playButton), text);
    traceLine("play-button", text);
}

void GtkPlayerWindow::setRenderText(const char* text) {
    gtk_button_set_label(GTK_BUTTON(renderButton), text);
    traceLine("render-button", text);
}

void GtkPlayerWindow::setProgress(int32_t percent) {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar), percent < 0 ? 0.0 : percent > 100 ? 1.0 : percent / 100.0);
    if (percent == tracedProgress) return;
    tracedProgress = percent;
    char value[16];
    std::snprintf(value, sizeof value, "%d", percent);
    traceLine("progress", value);
}

void GtkPlayerWindow::repaintWhileBusy() {
    gDropInput = true;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gDropInput = false;
}

namespace {
constexpr unsigned kStatusSeconds = 6;

gboolean onStatusTimeout(gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    self->statusTimer = 0;
    self->showAddress();
    return G_SOURCE_REMOVE;
}
}  // namespace

void GtkPlayerWindow::setRenderEnabled(bool enabled) {
    gtk_widget_set_sensitive(renderButton, enabled ? TRUE : FALSE);
    traceLine("render-enabled", enabled ? "yes" : "no");
}

// In the label's and the progress bar's place, readable rather than greyed
// (a failure in the theme's error colour), until the address comes back.
// Its lines wrap at spaces; what still does not fit ends in an ellipsis, and
// the tooltip holds all of it.
void GtkPlayerWindow::showStatus(const char* text, bool failed) {
    if (statusTimer != 0) g_source_remove(statusTimer);
    gtk_label_set_text(GTK_LABEL(label), text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_lines(GTK_LABEL(label), 3);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_hide(progressBar);
    putAt(layout, label, kStatusPlace, scale);
    gtk_widget_set_tooltip_text(label, text);
    gtk_widget_set_sensitive(label, TRUE);
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    gtk_style_context_add_class(style, "status");
    if (failed)
        gtk_style_context_add_class(style, "failed");
    else
        gtk_style_context_remove_class(style, "failed");
    statusTimer = g_timeout_add_seconds(kStatusSeconds, onStatusTimeout, this);
    traceLine("label", text);
}

void GtkPlayerWindow::showAddress() {
    gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
    gtk_label_set_lines(GTK_LABEL(label), -1);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    putAt(layout, label, kLabelPlace, scale);
    gtk_widget_show(progressBar);
    gtk_label_set_text(GTK_LABEL(label), kGroupAddress);
    gtk_widget_set_tooltip_text(label, nullptr);
    gtk_widget_set_sensitive(label, FALSE);
    gtk_style_context_remove_class(gtk_widget_get_style_context(label), "status");
    gtk_style_context_remove_class(gtk_widget_get_style_context(label), "failed");
    traceLine("label", kGroupAddress);
}

// One line per change: a status's line breaks are written as spaces.
void GtkPlayerWindow::traceLine(const char* what, const char* value) {
    if (!trace) return;
    std::string line = value;
    for (char& c : line)
        if (c == '\n') c = ' ';
    std::fprintf(trace, "%s %s\n", what, line.c_str());
    std::fflush(trace);
}

void GtkPlayerWindow::closeTrace() {
    if (trace) std::fclose(trace);
    trace = nullptr;
}

}  // namespace ml
