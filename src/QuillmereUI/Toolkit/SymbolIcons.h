#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <string_view>
#include <vector>

namespace quillmere {

// The application's icons, named by their symbol names. Each symbol maps to a freedesktop icon name, taken
// from the desktop's icon theme when it has one, and otherwise drawn from a monochrome SVG bundled in the
// application (":/quillmere/symbols/<symbol>.svg"), so a desktop without a theme (Xvfb, a bare window
// manager) still shows every icon. A bundled icon is painted in the palette's window-text colour (its
// disabled colour for a disabled icon, the highlighted-text colour on a selected row), so it follows light
// and dark palettes.
//
// Symbols and the freedesktop names they map to:
//
//   arrow.clockwise                          view-refresh                 refresh, waiting to retry
//   arrow.down                               go-down                      move later in queue
//   arrow.up                                 go-up                        move earlier in queue
//   arrow.down.circle                        folder-download              All Transfers, no transfers
//   arrow.down.circle.fill                   folder-download              transferring
//   arrow.down.to.line                       document-save                Download…
//   arrow.triangle.2.circlepath              system-software-update       software update
//   arrow.up.arrow.down                      view-sort-ascending          sort menu
//   bell.badge                               preferences-system-notifications
//   bell.slash                               notifications-disabled
//   checkmark.circle                         emblem-default
//   checkmark.circle.fill                    emblem-ok-symbolic           completed
//   checkmark.shield                         security-high                certificate approval
//   chevron.left                             go-previous                  enclosing folder
//   clock                                    appointment-soon             queued
//   doc                                      text-x-generic               a file
//   doc.text.magnifyingglass                 utilities-log-viewer         logging
//   envelope                                 mail-message                 support
//   exclamationmark.circle.fill              dialog-error                 needs attention, form errors
//   exclamationmark.icloud                   network-error                sync error
//   exclamationmark.triangle                 dialog-warning
//   externaldrive.connected.to.line.below    network-server               welcome page
//   folder                                   folder                       empty folder, destination
//   folder.fill                              folder                       a folder row
//   gear                                     preferences-system           General settings
//   icloud                                   emblem-synchronizing         sync status
//   info.circle                              dialog-information           About
//   link                                     emblem-symbolic-link         a symbolic link row
//   lock.shield                              security-medium              host-key sheet
//   magnifyingglass                          system-search                show in file manager
//   paperplane                               mail-send                    send to support
//   pause                                    media-playback-pause
//   pause.circle                             media-playback-pause         pausing, paused
//   pause.fill                               media-playback-pause         pause button
//   person.circle                            avatar-default               account
//   person.crop.circle                       avatar-default               Account settings
//   person.crop.circle.badge.exclamationmark dialog-password              authentication failed
//   play                                     media-playback-start
//   play.fill                                media-playback-start         resume button
//   plus                                     list-add                     new connection
//   plus.rectangle.on.rectangle              window-new                   new window
//   server.rack                              network-server               a connection
//   slider.horizontal.3                      document-properties          edit connection
//   square.and.arrow.up                      document-send                export
//   trash                                    user-trash                   delete
//   wifi.exclamationmark                     network-error                could not open folder
//   xmark.circle                             process-stop                 removing
//
// Main thread. An unknown symbol name gives a null icon.
QIcon symbolIcon(std::string_view symbolName);

// The symbol painted in `tint`, whether it comes from the theme or from the bundle, as the Parts' tinted
// symbols are (a folder in the accent colour, a completed transfer in green). Disabled icons are painted
// in the tint at reduced opacity.
QIcon symbolIcon(std::string_view symbolName, const QColor& tint);

// The freedesktop name of a symbol; empty for an unknown one.
QString freedesktopIconName(std::string_view symbolName);

// Every symbol the lookup knows, in the order of the table above.
std::vector<std::string_view> knownSymbolNames();

} // namespace quillmere
