#include "app/front_end.h"

namespace ml {

namespace {
void showProgress(void* context, float fraction) {
    auto* frontEnd = static_cast<FrontEnd*>(context);
    frontEnd->view->setProgress(static_cast<int32_t>(static_cast<double>(fraction) * 100.0));
    frontEnd->view->repaintWhileBusy();
}
}  // namespace

void FrontEnd::clickPlay() {
    if (busy) return;
    if (playing) {
        playing = false;
        song->stop();
        view->setPlayText("Play");
        return;
    }
    playing = true;
    song->play();
    song->setVolume(1.0f);
    view->setPlayText("Stop");
}

void FrontEnd::clickRender() {
    if (busy || song->isPlaying()) return;
    busy = true;
    view->setRenderText("Wait...");
    view->repaintWhileBusy();
    // A failed export is not reported: the earlier file, if any, stays as it was.
    song->renderToWave(kExportFileName, showProgress, this);
    song->stop();
    view->setRenderText("Render Wave");
    busy = false;
}

void FrontEnd::idle() {
    if (playing && !song->isPlaying()) clickPlay();
}

}  // namespace ml
