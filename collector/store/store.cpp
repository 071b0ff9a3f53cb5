#include "collector/store/store.hpp"

#include <future>
#include <utility>

namespace netcheck::collector {

PutStatus Store::put(Upload upload) {
  auto outcome = std::make_shared<std::promise<PutStatus>>();
  auto future = outcome->get_future();
  submit(std::move(upload), [outcome](PutStatus status) { outcome->set_value(status); });
  return future.get();
}

}  // namespace netcheck::collector
