#include "lib/subsystems.h"

namespace quorril::lib {

Subsystems& subsystems(const AppHandle& app) {
  auto s = app.state().get<Subsystems>();
  if (!s) {
    app.state().manage(std::make_shared<Subsystems>());
    s = app.state().get<Subsystems>();
  }
  return *s;
}

void wire_subsystems(const AppHandle& app) {
  Subsystems& s = subsystems(app);
  (void)s;
  // Each subsystem adds its entries here as it joins the build.
}

}  // namespace quorril::lib
