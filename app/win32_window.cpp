/*
 * Puts the player's small pop-up window on screen with plain Win32 calls and passes its clicks to
 * the front end. Messages arrive at a free window procedure, which finds the object through
 * gWindow and hands them to handle(); what that leaves unhandled gets the system's default
 * treatment. In the other direction the commands call the setters, which change a control and
 * record the change if a trace file is open. create() comes first, because the other methods work
 * on the handles it stores, and the messages are delivered on the thread that called it.
 */
#include "app/win32_window.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <string>

namespace ml {

namespace {

// The class name is one character, the byte 0xA0.
constexpr char kClassName[] = "\xA0";

Win32PlayerWindow* gWindow = nullptr;  // the one window, for its window procedure

// As in the GTK window: the status takes the label's place and the progress
// bar's for a few seconds.
constexpr UINT_PTR kStatusTimer = 1;
constexpr UINT kStatusMilliseconds = 6000;
constexpr int kLabelX = 118, kLabelY = 10, kLabelWidth = 149, kLabelHeight = 17;
// The status box spans y 4 to 54, covering both the label (10 to 27) and the progress bar (37 to
// 49), so the bar has to be hidden while a status shows.
constexpr int kStatusX = 118, kStatusY = 4, kStatusWidth = 150, kStatusHeight = 50;

LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The handle is still null while CreateWindowExA runs, yet the first messages are sent before
    // it returns; the null test lets handle() see those too.
    if (gWindow != nullptr && (gWindow->window == hwnd || gWindow->window == nullptr)) {
        bool handled = false;
        const long long result = gWindow->handle(message, wParam, lParam, handled);
        if (handled) return static_cast<LRESULT>(result);
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// No control id is passed, so WM_COMMAND can tell the controls apart only by their handles.
HWND child(HWND parent, const char* className, const char* text, DWORD style, int x, int y, int width, int height) {
    return CreateWindowExA(0, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, parent, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

}  // namespace

bool Win32PlayerWindow::create(FrontEnd* commands) {
    frontEnd = commands;
    // Set before the window is created, since its procedure is called during creation.
    gWindow = this;
    // Binary, so that its lines end in \n alone, as the GTK window's do.
    if (const char* path = std::getenv("MEADOWLIGHTS_TRACE"); path && *path) trace = std::fopen(path, "ab");
    const HINSTANCE instance = GetModuleHandleA(nullptr);

    WNDCLASSA windowClass{};
    windowClass.style = 0;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // A class brush given as a system colour is the colour's index plus one.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = kClassName;
    // Registration fails if the class name is already taken, so a second create() in the same
    // process returns false here.
    if (RegisterClassA(&windowClass) == 0) return false;
    // The progress bar's class has to be registered before a child of that class can be created.
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);

    // Half of what the window leaves free goes on each side: 1920 pixels of screen and a width of
    // 280 give a left edge of 820.
    const int left = (GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
    window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE, kClassName, kWindowTitle,
                             WS_POPUP | WS_VISIBLE | WS_BORDER | WS_SYSMENU, left, top, kWindowWidth, kWindowHeight,
                             nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return false;

    playButton = child(window, "Button", "Play", BS_FLAT, 10, 9, 100, 21);
    // WS_DISABLED is what greys the address; showStatus() enables the control to get readable
    // text.
    label = child(window, "Static", kGroupAddress, WS_DISABLED | WS_GROUP | SS_CENTER, kLabelX, kLabelY, kLabelWidth,
                  kLabelHeight);
    renderButton = child(window, "Button", "Render Wave", BS_FLAT, 10, 33, 100, 21);
    progressBar = child(window, PROGRESS_CLASSA, "", PBS_SMOOTH, 118, 37, 150, 12);

    // The range packs the minimum in the low word and the maximum in the high word, so positions
    // are plain percentages.
    SendMessageA(progressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendMessageA(progressBar, PBM_SETPOS, 0, 0);
    UpdateWindow(progressBar);
    SendMessageA(label, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_VAR_FONT)), TRUE);
    return true;
}

void Win32PlayerWindow::show() {
    ShowWindow(window, SW_SHOWDEFAULT);
    UpdateWindow(window);
    traceLine("shown", kWindowTitle);
}

void Win32PlayerWindow::destroy() {
    // After WM_CLOSE the window is already gone but the handle is still stored, hence the IsWindow
    // test.
    if (window != nullptr && IsWindow(window)) DestroyWindow(window);
    window = nullptr;
    traceLine("destroyed", "");
    if (trace) std::fclose(trace);
    trace = nullptr;
}

// One line per change: a status's line breaks are written as spaces.
void Win32PlayerWindow::traceLine(const char* what, const char* value) {
    if (!trace) return;
    std::string line = value;
    for (char& c : line)
        if (c == '\n') c = ' ';
    std::fprintf(trace, "%s %s\n", what, line.c_str());
    // Flushed line by line, so the record can be followed while the program runs.
    std::fflush(trace);
}

void Win32PlayerWindow::setRenderEnabled(bool enabled) {
    EnableWindow(renderButton, enabled ? TRUE : FALSE);
    traceLine("render-enabled", enabled ? "yes" : "no");
}

// Readable rather than greyed (a failure in red), its lines wrapped at
// spaces by the static control, until the timer puts the address back.
void Win32PlayerWindow::showStatus(const char* text, bool failed) {
    std::string lines;
    for (const char* c = text; *c != '\0'; ++c) {
        // Each line break becomes a Windows pair: "a\nb" is shown as "a\r\nb", while the trace
        // gets the original text.
        if (*c == '\n') lines += '\r';
        lines += *c;
    }
    // The flags are set before the label changes, because repainting it asks handle() for its
    // colours and that reads statusFailed.
    statusShown = true;
    statusFailed = failed;
    ShowWindow(progressBar, SW_HIDE);
    MoveWindow(label, kStatusX, kStatusY, kStatusWidth, kStatusHeight, TRUE);
    EnableWindow(label, TRUE);
    SetWindowTextA(label, lines.c_str());
    InvalidateRect(window, nullptr, TRUE);
    // Setting a timer with the same id replaces the running one, so a second status gets its full
    // 6 seconds.
    SetTimer(window, kStatusTimer, kStatusMilliseconds, nullptr);
    traceLine("label", text);
}

void Win32PlayerWindow::showAddress() {
    // A Win32 timer repeats until killed; without this the address would be put back every 6
    // seconds.
    KillTimer(window, kStatusTimer);
    statusShown = false;
    statusFailed = false;
    SetWindowTextA(label, kGroupAddress);
    EnableWindow(label, FALSE);
    MoveWindow(label, kLabelX, kLabelY, kLabelWidth, kLabelHeight, TRUE);
    ShowWindow(progressBar, SW_SHOW);
    InvalidateRect(window, nullptr, TRUE);
    traceLine("label", kGroupAddress);
}

bool Win32PlayerWindow::handlePendingMessage() {
    MSG message;
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return false;
    // The quit message that destroying the window posts ends the program.
    if (message.message == WM_QUIT) closed = true;
    DispatchMessageA(&message);
    return true;
}

// The high bit means the key is down now. The low bit, which can be left from an earlier press, is
// masked off: 0x0001 gives false.
bool Win32PlayerWindow::escapeDown() { return (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0; }

void Win32PlayerWindow::setPlayText(const char* text) {
    SetWindowTextA(playButton, text);
    traceLine("play-button", text);
}

void Win32PlayerWindow::setRenderText(const char* text) {
    SetWindowTextA(renderButton, text);
    traceLine("render-button", text);
}

void Win32PlayerWindow::setProgress(int32_t percent) {
    SendMessageA(progressBar, PBM_SETPOS, percent, 0);
    // The bar is set on each call but the trace only on a change; starting from -1, a first 0 is
    // recorded as well.
    if (percent == tracedProgress) return;
    tracedProgress = percent;
    char value[16];
    std::snprintf(value, sizeof value, "%d", static_cast<int>(percent));
    traceLine("progress", value);
}

// The export runs inside the window procedure: the window repaints, and the
// clicks and keys that arrive meanwhile are dropped rather than queued.
void Win32PlayerWindow::repaintWhileBusy() {
    // Input is discarded first, then painting is dispatched. Taking WM_PAINT from the queue does
    // not clear it; only painting the window does, so that loop depends on the dispatch to end.
    MSG message;
    while (PeekMessageA(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
    while (PeekMessageA(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
    while (PeekMessageA(&message, nullptr, WM_NCMOUSEMOVE, WM_NCMBUTTONDBLCLK, PM_REMOVE)) {
    }
    while (PeekMessageA(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) DispatchMessageA(&message);
    UpdateWindow(window);
}

long long Win32PlayerWindow::handle(unsigned message, unsigned long long wParam, long long lParam, bool& handled) {
    // Assumed handled; the cases left to the system set it back to false.
    handled = true;
    switch (message) {
        case WM_TIMER:
            if (wParam == kStatusTimer) showAddress();
            return 0;
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lParam) == label && statusFailed) {
                const HDC context = reinterpret_cast<HDC>(wParam);
                SetTextColor(context, RGB(0xB0, 0x00, 0x20));
                SetBkColor(context, GetSysColor(COLOR_BTNFACE));
                // The returned brush fills the label's background and matches the text background
                // set above. It belongs to the system and must not be deleted.
                return reinterpret_cast<long long>(GetSysColorBrush(COLOR_BTNFACE));
            }
            handled = false;
            return 0;
        // The default procedure runs the whole drag inside this call, which returns once the
        // button is released.
        case WM_LBUTTONDOWN:
            // A press anywhere outside the controls drags the window, as its
            // caption would if it had one.
            SendMessageA(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
            return 0;
        case WM_COMMAND: {
            // Menus and accelerators send no control handle. The notification code is not
            // examined, so giving a button BS_NOTIFY would make focus changes count as clicks.
            const HWND sender = reinterpret_cast<HWND>(lParam);
            if (sender == nullptr) return 0;
            if (sender == playButton) frontEnd->clickPlay();
            if (sender == renderButton) frontEnd->clickRender();
            return 0;
        }
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            handled = false;
            return 0;
    }
}

}  // namespace ml
