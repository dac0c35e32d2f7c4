// The camera: follows the player with a look-ahead and stays inside the level.
#include "gameplay/gameplay.hpp"
#include "state.hpp"

#include <cmath>

namespace aj {

namespace {

// The zoom for a view of sw x sh: the layout scale (a fixed width of the world on a watch).
// False for a view without a usable size (a minimised window).
bool viewZoom(double sw, double sh, double& zoom) {
    if (!(std::isfinite(sw) && std::isfinite(sh) && sw > 0 && sh > 0)) return false;
    zoom = isWatch > 0.5 ? sw / 224 : uiScale;
    return std::isfinite(zoom) && zoom > 0;
}

void keepInsideLevel(double sw, double sh) {
    const double halfW = (sw * 0.5) / camera.zoom;
    const double halfH = (sh * 0.5) / camera.zoom;
    const double levelW = levelInfo.width * TILE_SIZE;
    const double levelH = levelInfo.height * TILE_SIZE;
    if (camera.x < halfW) camera.x = halfW;
    if (camera.x > levelW - halfW) camera.x = levelW - halfW;
    if (camera.y < halfH) camera.y = halfH;
    if (camera.y > levelH - halfH) camera.y = levelH - halfH;
}

}  // namespace

void updateCamera(double dt, double sw, double sh) {
    double zoom = 0;
    if (!viewZoom(sw, sh, zoom)) return;
    camera.zoom = zoom;

    const double lookAhead = player.facingRight > 0.5 ? 60 : -60;
    const double targetX = player.x + 16 + lookAhead;
    const double targetY = player.y - 20;
    camera.x = camera.x + (targetX - camera.x) * 6 * dt;
    camera.y = camera.y + (targetY - camera.y) * 6 * dt;
    keepInsideLevel(sw, sh);
}

void fitFrozenCamera(double sw, double sh) {
    double zoom = 0;
    if (!viewZoom(sw, sh, zoom) || zoom == camera.zoom) return;
    camera.zoom = zoom;
    keepInsideLevel(sw, sh);
}

}  // namespace aj
