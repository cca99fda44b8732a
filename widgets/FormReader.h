#pragma once

class TForm;

// Reads a form's description: a JSON resource ":/forms/<class name>.json" holding the form's
// properties and its components in creation order. Each component is created from the class of
// the form's field of the same name, its properties are set through Qt's property system, and
// its events are bound by name to the form's invokable handler methods.
namespace FormReader {

void Read(TForm* form);

} // namespace FormReader
