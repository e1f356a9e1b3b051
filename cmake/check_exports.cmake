# cmake -DMODULE=<.so> -DLISTS=<list;list> -P check_exports.cmake
# Fails unless the module's dynamic symbols are exactly the names of the
# lists (one a line; lines not starting with a letter or '_' are comments).
include("${CMAKE_CURRENT_LIST_DIR}/symbols.cmake")

kwaf_dynamic_symbols("${MODULE}" defined have)
set(want "")
foreach(list ${LISTS})
    file(STRINGS "${list}" names REGEX "^[A-Za-z_]")
    list(APPEND want ${names})
endforeach()
set(extra ${have})
list(REMOVE_ITEM extra ${want})
set(missing ${want})
list(REMOVE_ITEM missing ${have})
if(extra OR missing)
    message(FATAL_ERROR "${MODULE}:\n  exported, not listed: ${extra}\n  listed, not exported: ${missing}")
endif()
list(LENGTH have n)
message(STATUS "${MODULE}: ${n} names, as listed")
