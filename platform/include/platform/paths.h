// Path helpers with the platform's names (its shell helper library's):
// joining, cutting off the file name, finding and adding an extension,
// testing for existence, finding the arguments after a program. Both '/' and '\' separate folders; a separator
// that is added is the one the path already uses ('\' only when it has no
// '/'), else '/'. Names are not resolved against the file system, and "."
// and ".." are kept as written. Buffers are MAX_PATH characters unless a
// function says otherwise. Every function may be called from any thread.
#pragma once

#include "platform/hresult.h"

// Appends pszMore to pszPath (a buffer of MAX_PATH characters), with one
// separator between them: separators at the start of pszMore are dropped,
// and none is added after an empty path or one that ends with a separator.
// Returns TRUE; FALSE, leaving pszPath as it was, when either pointer is null
// or the result would not fit in MAX_PATH characters with its terminator
// (the platform cuts nothing either).
PLATFORM_API BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);

// Removes the last component and the separator before it: "/a/b/c" becomes
// "/a/b", "/a" becomes "/", "c" becomes "", and a trailing separator (an
// empty last component) goes alone: "/a/b/" becomes "/a/b". Returns TRUE when
// something was removed, FALSE for a null or empty path or the root alone.
PLATFORM_API BOOL PathRemoveFileSpecW(LPWSTR pszPath);

// The extension of the path's last component: the last '.' in it and what
// follows, as a pointer into pszPath; the terminator when the component has
// no '.', or a blank after its last '.' (the platform's rule: "a.b c" has no
// extension). A leading '.' counts (".profile" is all extension). Null for a
// null path.
PLATFORM_API LPWSTR PathFindExtensionW(LPCWSTR pszPath);

// Appends pszExt (with its '.') to pszPath (a buffer of MAX_PATH
// characters) when the path has no extension yet (PathFindExtensionW); a
// null or empty pszExt appends ".exe", as the platform does. Returns TRUE
// when something was appended; FALSE, leaving pszPath as it was, for a null
// path, a path that has an extension, or a result that would not fit in
// MAX_PATH characters with its terminator.
PLATFORM_API BOOL PathAddExtensionW(LPWSTR pszPath, LPCWSTR pszExt);

// TRUE when a file or folder exists at the path; FALSE otherwise, also for a
// null or empty path.
PLATFORM_API BOOL PathFileExistsW(LPCWSTR pszPath);

// The arguments of a command line: the text after the program (quoted or
// up to the first blank) and the blanks after it; the terminator when there
// are none. Null for a null line.
PLATFORM_API LPWSTR PathGetArgsW(LPCWSTR pszPath);
