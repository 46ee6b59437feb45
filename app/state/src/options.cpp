#include "korvid/appstate/options.h"

#include <QDebug>

#include "korvid/appcore/diag.h"

namespace korvid::appstate {

std::string siteHostOf(const AppStateOptions& options) {
  return options.siteHost.empty() ? std::string(appcore::siteHost()) : options.siteHost;
}

void detach(QCoro::Task<> task, const std::function<void(std::exception_ptr)>& onError) {
  // The wrapper's frame outlives the dropped Task object and ends when the operation does.
  [](QCoro::Task<> t, std::function<void(std::exception_ptr)> onError) -> QCoro::Task<> {
    try {
      co_await t;
    } catch (...) {
      if (onError) {
        onError(std::current_exception());
      } else {
        try {
          throw;
        } catch (const std::exception& e) {
          qWarning("korvid: background operation failed: %s", e.what());
        } catch (...) {
          qWarning("korvid: background operation failed");
        }
      }
    }
  }(std::move(task), onError);
}

}  // namespace korvid::appstate
