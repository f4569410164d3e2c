# CMake glue of the IDL generator (idlgen.py). Include it once; then
#
#   sorv_idl(<target> IDL <file.idl> [NAME <name>] [IMPORT_DIRS <dir>...]
#            [IMPORTLIBS <file.olb>=<file.idl>...] [EXPORT] [HEADER_ONLY])
#
# generates at build time, into ${SORV_IDL_OUTPUT_DIR} (never into the source
# tree):
#   <name>.h                  interfaces, IIDs, enums, CLSIDs, LIBID
#   <name>_typelib.cpp        the type library tables and their accessor
#                             GetTypeLibData_<Library>()
#   <name>_typelib_export.cpp the module's exported PlatformGetTypeLibData()
# and adds them to <target>: the folder of the headers as an include folder,
# the tables as a source (unless HEADER_ONLY), and the export source when
# EXPORT is given (a module exports at most one type library; LoadTypeLib on
# the module finds that one). <name> defaults to the IDL file's base name.
#
#   sorv_idl_map_importlib(<file.olb> <file.idl>)
#
# tells every IDL that writes importlib("<file.olb>") which IDL describes that
# library (IMPORTLIBS does the same for one call). importlib("stdole2.tlb") is
# built in. An IDL that imports or importlibs another gets the other's header
# generated as well and includes it.
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The interpreter by path: the Python3:: targets are not seen outside the
# folder that found them.
set(SORV_IDL_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "the interpreter that runs the IDL generator")

set(SORV_IDLGEN ${CMAKE_CURRENT_LIST_DIR}/idlgen.py CACHE INTERNAL "the IDL generator")
file(GLOB SORV_IDLGEN_MODULES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/idl_*.py)
set(SORV_IDLGEN_SOURCES ${SORV_IDLGEN} ${SORV_IDLGEN_MODULES} CACHE INTERNAL "the generator's files")
set(SORV_IDL_OUTPUT_DIR ${CMAKE_BINARY_DIR}/generated/idl CACHE INTERNAL "where generated IDL files go")

function(sorv_idl_map_importlib file idl)
  get_filename_component(idl "${idl}" ABSOLUTE)
  get_property(map GLOBAL PROPERTY SORV_IDL_IMPORTLIBS)
  foreach(entry IN LISTS map)
    if(entry MATCHES "^([^=]*)=(.*)$" AND CMAKE_MATCH_1 STREQUAL file AND NOT CMAKE_MATCH_2 STREQUAL idl)
      message(FATAL_ERROR "importlib file ${file} is already mapped to ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SORV_IDL_IMPORTLIBS "${file}=${idl}")
endfunction()

# The IDL files that <idl> names in import "..." and importlib("...") and that
# are not standard, as absolute paths.
function(_sorv_idl_dependencies idl import_dirs out_var)
  get_filename_component(here "${idl}" DIRECTORY)
  file(STRINGS "${idl}" lines REGEX "import(lib)?[ \t]*\\(?[ \t]*\"")
  get_property(map GLOBAL PROPERTY SORV_IDL_IMPORTLIBS)
  set(result "")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "\"[^\"]+\"" names "${line}")
    string(REGEX MATCH "importlib" is_lib "${line}")
    foreach(quoted IN LISTS names)
      string(REGEX REPLACE "\"" "" name "${quoted}")
      string(TOLOWER "${name}" lower)
      if(is_lib)
        if(lower STREQUAL "stdole2.tlb" OR lower STREQUAL "stdole32.tlb")
          continue()
        endif()
        foreach(entry IN LISTS map)
          if(entry MATCHES "^([^=]*)=(.*)$")
            string(TOLOWER "${CMAKE_MATCH_1}" key)
            if(key STREQUAL lower)
              list(APPEND result "${CMAKE_MATCH_2}")
            endif()
          endif()
        endforeach()
      else()
        if(lower MATCHES "^(oaidl|ocidl|unknwn|objidl|wtypes|oleidl|servprov|urlmon|docobj)\\.idl$")
          continue()
        endif()
        foreach(dir IN ITEMS "${here}" ${import_dirs})
          if(EXISTS "${dir}/${name}")
            get_filename_component(found "${dir}/${name}" ABSOLUTE)
            list(APPEND result "${found}")
            break()
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Creates, once per IDL file, the rule that generates its files and the target
# idl_<name> that builds them. Sets <out_var> to <name>.
function(_sorv_idl_rule idl name import_dirs)
  get_property(known GLOBAL PROPERTY SORV_IDL_RULE_${name})
  if(known)
    if(NOT known STREQUAL idl)
      message(FATAL_ERROR "two IDL files generate ${name}.h: ${known} and ${idl}")
    endif()
    return()
  endif()
  set_property(GLOBAL PROPERTY SORV_IDL_RULE_${name} "${idl}")

  _sorv_idl_dependencies("${idl}" "${import_dirs}" deps)
  set(dep_targets "")
  foreach(dep IN LISTS deps)
    get_filename_component(dep_name "${dep}" NAME_WE)
    _sorv_idl_rule("${dep}" "${dep_name}" "${import_dirs}")
    list(APPEND dep_targets idl_${dep_name})
  endforeach()

  get_property(map GLOBAL PROPERTY SORV_IDL_IMPORTLIBS)
  set(args "")
  foreach(dir IN LISTS import_dirs)
    list(APPEND args -I "${dir}")
  endforeach()
  foreach(entry IN LISTS map)
    list(APPEND args --importlib "${entry}")
  endforeach()

  set(out ${SORV_IDL_OUTPUT_DIR})
  set(outputs ${out}/${name}.h ${out}/${name}_typelib.cpp ${out}/${name}_typelib_export.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${SORV_IDL_PYTHON} ${SORV_IDLGEN} "${idl}" --out-dir ${out} --name ${name}
            --depfile ${out}/${name}.d ${args}
    DEPENDS "${idl}" ${SORV_IDLGEN_SOURCES} ${deps}
    DEPFILE ${out}/${name}.d
    COMMENT "Generating ${name}.h and ${name}_typelib.cpp from ${name}.idl"
    VERBATIM)
  add_custom_target(idl_${name} DEPENDS ${outputs})
  if(dep_targets)
    add_dependencies(idl_${name} ${dep_targets})
  endif()
endfunction()

function(sorv_idl target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "EXPORT;HEADER_ONLY" "IDL;NAME" "IMPORT_DIRS;IMPORTLIBS")
  if(NOT ARG_IDL)
    message(FATAL_ERROR "sorv_idl(${target}): IDL <file.idl> is required")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sorv_idl(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(idl "${ARG_IDL}" ABSOLUTE)
  if(NOT EXISTS "${idl}")
    message(FATAL_ERROR "sorv_idl(${target}): ${idl} does not exist")
  endif()
  set(name "${ARG_NAME}")
  if(NOT name)
    get_filename_component(name "${idl}" NAME_WE)
  endif()
  foreach(entry IN LISTS ARG_IMPORTLIBS)
    if(NOT entry MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "sorv_idl(${target}): IMPORTLIBS takes <file>=<idl>, not ${entry}")
    endif()
    sorv_idl_map_importlib("${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endforeach()
  set(import_dirs "")
  foreach(dir IN LISTS ARG_IMPORT_DIRS)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND import_dirs "${dir}")
  endforeach()

  _sorv_idl_rule("${idl}" "${name}" "${import_dirs}")

  set(out ${SORV_IDL_OUTPUT_DIR})
  target_include_directories(${target} PUBLIC ${out})
  add_dependencies(${target} idl_${name})
  if(NOT ARG_HEADER_ONLY)
    target_sources(${target} PRIVATE ${out}/${name}_typelib.cpp)
  endif()
  if(ARG_EXPORT)
    target_sources(${target} PRIVATE ${out}/${name}_typelib_export.cpp)
  endif()
endfunction()
