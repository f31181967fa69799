// A visitor made of lambdas, one for each alternative of a variant: std::visit(Overloaded{...}, v).
// Shared by the local and the remote manager and the room's data tasks.
#pragma once

namespace velmora::data_track {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velmora::data_track
