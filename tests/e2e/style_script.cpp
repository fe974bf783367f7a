// Prints the script a window runs to put the stylesheet into its page, so the
// browser-level test can run that very script again.
#include <iostream>

#include "ui/style.h"
#include "ui/window_root.h"

int main() {
  std::cout << quenlith::ui::style_injection_script(quenlith::ui::stylesheet());
  return 0;
}
