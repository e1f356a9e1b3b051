# cmake -DMODULE=<.so> -DPROVIDERS=<binary;binary> -P check_undefined.cmake
# Fails unless every name the module leaves undefined is defined by one of
# the providers (the nginx binary, the host module) or by a library that
# the module or a provider needs. A module links with undefined names --
# nginx's own are resolved when it is loaded -- so without this a source file
# left out of the build would only show when nginx refuses to load the module.
include("${CMAKE_CURRENT_LIST_DIR}/symbols.cmake")

kwaf_dynamic_symbols("${MODULE}" undefined wanted)

# the libraries the module and the providers need, as the loader finds
# them (the providers' are loaded first, for every module)
set(files ${PROVIDERS})
foreach(bin "${MODULE}" ${PROVIDERS})
    execute_process(COMMAND ldd "${bin}" OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "ldd failed on ${bin}")
    endif()
    string(REGEX MATCHALL "=> (/[^ ]+)" libs "${text}")
    foreach(l ${libs})
        string(REGEX REPLACE "^=> " "" l "${l}")
        list(APPEND files "${l}")
    endforeach()
endforeach()
list(REMOVE_DUPLICATES files)

set(have "")
foreach(f ${files})
    kwaf_dynamic_symbols("${f}" defined names)
    list(APPEND have ${names})
endforeach()

set(missing ${wanted})
list(REMOVE_ITEM missing ${have})
if(missing)
    list(JOIN missing "\n    " text)
    message(FATAL_ERROR "${MODULE}: defined nowhere (a source file left out?):\n    ${text}")
endif()
