// `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`: one lambda per case.
#pragma once

namespace velmora::vurek {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velmora::vurek
