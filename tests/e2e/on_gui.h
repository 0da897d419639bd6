// Handing work to the Qt thread from the thread that plays the people.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <future>
#include <memory>
#include <type_traits>

namespace quendo::e2e {

// Runs `f` on the GUI thread and returns its result.
template <typename F>
auto OnGui(F f) -> decltype(f()) {
  using R = decltype(f());
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> result = done->get_future();
  QMetaObject::invokeMethod(qApp, [f, done] {
    if constexpr (std::is_void_v<R>) {
      f();
      done->set_value();
    } else {
      done->set_value(f());
    }
  });
  return result.get();
}

}  // namespace quendo::e2e
