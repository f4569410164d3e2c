// Registration scripts of the stand-in media graph classes.
#pragma once

// The registration script of a stand-in class: its CLSID key with a
// description and the module as its in-process server ("Both").
#define SORV_MEDIAGRAPH_CLASS_SCRIPT(description)                           \
  u"HKCR\n"                                                                \
  u"{\n"                                                                   \
  u"  NoRemove CLSID\n"                                                    \
  u"  {\n"                                                                 \
  u"    ForceRemove %CLSID% = s '" description "'\n"                       \
  u"    {\n"                                                               \
  u"      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Both' }\n" \
  u"    }\n"                                                               \
  u"  }\n"                                                                 \
  u"}\n"
