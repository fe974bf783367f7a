/*
 * Gives a click handler that does nothing but stop propagation.
 */
#include "ui/components/modal.h"

namespace quenlith::ui {

runtime::Attr stop_click() {
  return runtime::on_click([] {}, runtime::ListenOptions{.stop_propagation = true});
}

}  // namespace quenlith::ui
