#pragma once

class QMessageBox;

namespace quillmere {

// Gives an alert's texts a line as long as they need, up to a comfortable measure. A message box takes its
// width from its main text, its buttons and its title alone: a short question ("Restart Download?") over a
// sentence or two of informative text and two short buttons makes a narrow box in which the sentences wrap
// every few words. Every alert with informative text goes through here after its texts are set (again when
// they change), so they all read alike.
void sizeAlertToText(QMessageBox& alert);

} // namespace quillmere
