// The shared handle of a session.
#include "models/session.hpp"

#include <utility>

namespace velmora {

SessionHandle share_session(Session session) {
  return SessionHandle(new Session(std::move(session)), [](Session* shared) {
    if (!shared->inherited()) delete shared;
  });
}

}  // namespace velmora
