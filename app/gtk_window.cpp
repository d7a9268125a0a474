#include "app/gtk_window.h"

#include <cstdlib>

#include <gdk/gdkkeysyms.h>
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
    if (event->keyval == GDK_KEY_Escape) static_cast<GtkPlayerWindow*>(data)->escapeInWindow = true;
    return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkPlayerWindow*>(data)->closed = true;
    return TRUE;  // the program ends and destroys the window itself
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkPlayerWindow*>(data);
    if (self->trace) {
        std::fprintf(self->trace, "window %d %d %d %d\n", event->x, event->y, event->width, event->height);
        std::fflush(self->trace);
    }
    return FALSE;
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

GtkWidget* flatButton(const char* text) {
    GtkWidget* button = gtk_button_new_with_label(text);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_size_request(button, 100, 21);
    return button;
}

const char* kCss =
    "window { border: 1px solid @borders; }"
    "button { padding: 0; min-height: 0; border: 1px solid @borders; border-radius: 0; }"
    "label#address { color: alpha(currentColor, 0.55); font: 8pt sans; }"
    "progressbar trough, progressbar progress { min-height: 12px; border-radius: 0; }";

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
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    gtk_widget_set_size_request(window, kWindowWidth, kWindowHeight);

    GdkRectangle screen{0, 0, kWindowWidth, kWindowHeight};
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
        gdk_monitor_get_geometry(monitor, &screen);
    } else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0)) {
        gdk_monitor_get_geometry(first, &screen);
    }
    gtk_window_move(GTK_WINDOW(window), screen.x + (screen.width - kWindowWidth) / 2,
                    screen.y + (screen.height - kWindowHeight) / 2);

    GtkWidget* layout = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), layout);

    playButton = flatButton("Play");
    gtk_fixed_put(GTK_FIXED(layout), playButton, 10, 9);

    label = gtk_label_new(kGroupAddress);
    gtk_widget_set_name(label, "address");
    gtk_widget_set_size_request(label, 149, 17);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_sensitive(label, FALSE);
    gtk_fixed_put(GTK_FIXED(layout), label, 118, 10);

    renderButton = flatButton("Render Wave");
    gtk_fixed_put(GTK_FIXED(layout), renderButton, 10, 33);

    progressBar = gtk_progress_bar_new();
    gtk_widget_set_size_request(progressBar, 150, 12);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar), 0.0);
    gtk_fixed_put(GTK_FIXED(layout), progressBar, 118, 37);

    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(playButton, "clicked", G_CALLBACK(onPlayClicked), this);
    g_signal_connect(renderButton, "clicked", G_CALLBACK(onRenderClicked), this);
    g_signal_connect(window, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), this);
}

void GtkPlayerWindow::show() {
    gtk_widget_show_all(window);
    gtk_widget_queue_draw(window);
    traceLine("shown", kWindowTitle);
}

void GtkPlayerWindow::destroy() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    traceLine("destroyed", "");
    if (trace) std::fclose(trace);
    trace = nullptr;
}

bool GtkPlayerWindow::escapeDown() {
    if (escapeInWindow) return true;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
        Display* x = gdk_x11_display_get_xdisplay(display);
        const KeyCode code = XKeysymToKeycode(x, GDK_KEY_Escape);
        char keys[32];
        XQueryKeymap(x, keys);
        return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
    }
#endif
    return false;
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

void GtkPlayerWindow::traceLine(const char* what, const char* value) {
    if (!trace) return;
    std::fprintf(trace, "%s %s\n", what, value);
    std::fflush(trace);
}

}  // namespace ml
