// The application object of our own, in place of the class library's: one
// per program, made by the program's static initialiser; Run calls
// InitInstance (where a dialog program runs its dialog) and then
// ExitInstance, whose result is the program's exit code. A message map sends
// command ids to handlers; ID_HELP goes to OnHelp, which prints HelpText.
//
// Threads: the program's main thread.
#pragma once

#include <cstdio>
#include <string>

#include "platform/types.h"

namespace sorv::setup::ui {

// The class library's id of the help command.
constexpr UINT ID_HELP = 0xE146;

class CWinApp;

// One entry of a message map: a command id and the member that handles it.
// A map ends with an entry of id 0.
struct MessageMapEntry {
  UINT id;
  void (CWinApp::*handler)();
};

class CWinApp {
 public:
  // appName: the program's name (message boxes carry it as caption).
  explicit CWinApp(const char16_t* appName);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The program's application object: the first one made and not yet
  // destroyed; null when there is none.
  static CWinApp* Current();

  // InitInstance; when it returns TRUE there would be a message loop of the
  // application's own (none here: the dialog runs its own); then
  // ExitInstance. Returns the exit code.
  int Run();

  // Where the program writes its dialogs and messages (stdout unless set).
  std::FILE* Output() const { return out_; }
  void SetOutput(std::FILE* out) { out_ = out ? out : stdout; }

  // Sends a command through the message map. False when no entry has the id.
  bool OnCmdMsg(UINT id);

  // Remembers the registry key under which the class library would keep the
  // program's settings. Nothing is read or written there.
  void SetRegistryKey(const char16_t* key) { registryKey_ = key ? key : u""; }
  const std::u16string& RegistryKey() const { return registryKey_; }

  const std::u16string& AppName() const { return appName_; }
  // What ExitInstance returns.
  void SetExitCode(int code) { exitCode_ = code; }

  // Shows a message box with the program's name as caption; returns IDOK.
  int MessageBox(std::u16string_view text);

  // Handlers the message map may name.
  // Prints HelpText() to the output.
  void OnHelp();

 protected:
  // FALSE ends the program (after ExitInstance).
  virtual BOOL InitInstance() { return TRUE; }
  // The exit code.
  virtual int ExitInstance() { return exitCode_; }
  // The message map; the base class's has no entries.
  virtual const MessageMapEntry* GetMessageMap() const;
  virtual std::u16string HelpText() const { return u""; }

 private:
  std::u16string appName_;
  std::u16string registryKey_;
  std::FILE* out_ = stdout;
  int exitCode_ = 0;
};

}  // namespace sorv::setup::ui
