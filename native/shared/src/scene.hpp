// The scene record held by the engine state.
#pragma once

#include "renderer/scene/scene.hpp"
