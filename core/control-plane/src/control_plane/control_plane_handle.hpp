// The handle by which a `ControlPlaneClient` owns its state; control_plane.hpp has the operations.
#pragma once

#include <memory>

namespace velmora::control_plane {

class ControlPlane;
/// Releasing the state stops its runtimes, but for a running heartbeat, which holds what it needs.
struct ControlPlaneDeleter {
  void operator()(ControlPlane* plane) const noexcept;
};
using ControlPlanePtr = std::unique_ptr<ControlPlane, ControlPlaneDeleter>;

}  // namespace velmora::control_plane
