#pragma once

// How the layer's windows and controls present themselves to assistive technology where Qt's
// own presentation does not fit: a form is a window named by its caption; the status line is
// named by its current text.
namespace Accessibility {

// Makes Qt use these presentations; once is enough, later calls do nothing.
void InstallInterfaces();

} // namespace Accessibility
