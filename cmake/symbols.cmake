# kwaf_dynamic_symbols(FILE defined|undefined OUT): the names of FILE's
# dynamic symbol table, without their versions. Undefined: the names it
# needs (weak references, which may stay unresolved, left out).
function(kwaf_dynamic_symbols file which out)
    execute_process(COMMAND nm -D --${which}-only "${file}"
                    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${file}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${text}")
    set(names "")
    foreach(l ${lines})
        if(l MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
            if(NOT which STREQUAL "undefined" OR CMAKE_MATCH_1 STREQUAL "U")
                list(APPEND names "${CMAKE_MATCH_2}")
            endif()
        endif()
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
endfunction()
