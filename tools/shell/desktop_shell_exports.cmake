# Lists what the desktop shell module takes from the executable (the symbols of
# this program's namespace that it leaves undefined, such as the logging
# functions) and writes the linker options that make the executable define
# and export exactly those: a dynamic list and one --undefined per symbol, so
# the archives' members holding them are linked in even when the executable
# itself never calls them. Run with cmake -P:
#   -DNM=<nm> -DMODULE=<module.so> -DOUT=<options file> -DLIST=<dynamic list>
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" _lines "${_symbols}")
set(_wanted "")
foreach(line ${_lines})
  # posix format: "<name> U" (a version suffix may follow the name)
  if(line MATCHES "^(_Z[^ @]*7quorril[^ @]*)[@ ]")
    list(APPEND _wanted ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES _wanted)
list(SORT _wanted)
set(_list "{\n")
set(_options "--dynamic-list=${LIST}\n")
foreach(s ${_wanted})
  string(APPEND _list "  ${s};\n")
  string(APPEND _options "--undefined=${s}\n")
endforeach()
string(APPEND _list "};\n")
foreach(pair "${LIST}|_list" "${OUT}|_options")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 _file)
  list(GET pair 1 _var)
  set(_old "")
  if(EXISTS ${_file})
    file(READ ${_file} _old)
  endif()
  if(NOT _old STREQUAL "${${_var}}")
    file(WRITE ${_file} "${${_var}}")
  endif()
endforeach()
