# The build helpers of cmake/NoctivoxBuild.cmake on small projects of the test's own, configured
# and built in a temporary folder: a header of a library is found only by what links it, an
# include of a library not linked directly stops the configure step, and so does a missing package.
# Run by ctest as: cmake -DNOCTIVOX_SOURCE_DIR=... -DFIXTURE_GENERATOR=... -DFIXTURE_CXX=... -P <this>
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${work}")
    message(FATAL_ERROR "no temporary folder")
endif()
set(failures "")

# A fixture: library a (src/a: A.h, Secret.h), b (src/b) and c (src/c), whose sources include
# what `includes_b` and `includes_c` say; `body` adds the links, the checks, anything else.
function(fixture name includes_b includes_c body)
    set(root ${work}/${name})
    file(WRITE ${root}/src/a/A.h "#pragma once\ninline int a() { return 1; }\n")
    file(WRITE ${root}/src/a/Secret.h "#pragma once\ninline int secret() { return 2; }\n")
    file(WRITE ${root}/src/a/a.cpp "#include \"a/A.h\"\nint useA() { return a(); }\n")
    file(WRITE ${root}/src/b/B.h "#pragma once\n${includes_b}\n")
    file(WRITE ${root}/src/b/b.cpp "#include \"b/B.h\"\nint useB() { return 0; }\n")
    file(WRITE ${root}/src/c/c.cpp "${includes_c}\nint useC() { return 0; }\n")
    file(WRITE ${root}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
include(${NOCTIVOX_SOURCE_DIR}/cmake/NoctivoxBuild.cmake)
add_library(a STATIC src/a/a.cpp)
add_library(b STATIC src/b/b.cpp)
add_library(c STATIC src/c/c.cpp)
noctivox_public_headers(b FOLDER \${PROJECT_SOURCE_DIR}/src/b)
noctivox_public_headers(c FOLDER \${PROJECT_SOURCE_DIR}/src/c)
${body}
")
endfunction()

# Configures and builds fixture `name`; `expected` is configure-fails, build-fails or builds, and
# `message` a text the failing step's output must hold.
function(expect name expected message)
    set(root ${work}/${name})
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${root} -B ${root}/build -G ${FIXTURE_GENERATOR}
                            -DCMAKE_CXX_COMPILER=${FIXTURE_CXX}
                    RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(step configure)
    if(configured EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${root}/build
                        RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE err)
        set(step build)
    endif()
    string(REGEX REPLACE "[ \n\r\t]+" " " output "${out} ${err}")
    if(expected STREQUAL "configure-fails")
        set(ok FALSE)
        if(NOT configured EQUAL 0)
            set(ok TRUE)
        endif()
    elseif(expected STREQUAL "build-fails")
        set(ok FALSE)
        if(configured EQUAL 0 AND NOT built EQUAL 0)
            set(ok TRUE)
        endif()
    else()
        set(ok FALSE)
        if(configured EQUAL 0 AND built EQUAL 0)
            set(ok TRUE)
        endif()
    endif()
    if(ok AND NOT message STREQUAL "")
        string(FIND "${output}" "${message}" at)
        if(at EQUAL -1)
            set(ok FALSE)
        endif()
    endif()
    if(NOT ok)
        set(failures "${failures}\n${name}: expected ${expected} \"${message}\", the ${step} step gave:\n${output}" PARENT_SCOPE)
    endif()
endfunction()

set(exposeA "noctivox_public_headers(a FOLDER \${PROJECT_SOURCE_DIR}/src/a)")

# The include folders: a library's header is not found by a target that does not link it ...
fixture(unlinked "" "#include \"a/A.h\"" "${exposeA}")
expect(unlinked build-fails "a/A.h")
# ... and is, once it links it.
fixture(linked "" "#include \"a/A.h\"" "${exposeA}\ntarget_link_libraries(c PRIVATE a)")
expect(linked builds "")
# With HEADERS only the listed headers are public.
fixture(listed "" "#include \"a/Secret.h\""
        "noctivox_public_headers(a FOLDER \${PROJECT_SOURCE_DIR}/src/a HEADERS A.h)\ntarget_link_libraries(c PRIVATE a)")
expect(listed build-fails "a/Secret.h")

# The check: an include of a library that is not linked at all is named at configure time ...
fixture(checked "" "#include \"a/A.h\"" "${exposeA}\nnoctivox_check_includes(a b c)")
expect(checked configure-fails "c.cpp includes \"a/A.h\", but c does not link a")
# ... and so is one that only a linked library's public links would let through, also from a
# public header.
fixture(transitive "#include \"a/A.h\"" "#include \"a/A.h\"\n#include \"b/B.h\""
        "${exposeA}\ntarget_link_libraries(b PUBLIC a)\ntarget_link_libraries(c PRIVATE b)\nnoctivox_check_includes(a b c)")
expect(transitive configure-fails "c.cpp includes \"a/A.h\", but c does not link a")
fixture(header "#include \"a/A.h\"" "#include \"b/B.h\""
        "${exposeA}\ntarget_link_libraries(c PRIVATE b)\nnoctivox_check_includes(a b c)")
expect(header configure-fails "B.h includes \"a/A.h\", but b does not link a")
# Every link direct: the check passes and the build works.
fixture(direct "#include \"a/A.h\"" "#include \"a/A.h\"\n#include \"b/B.h\""
        "${exposeA}\ntarget_link_libraries(b PUBLIC a)\ntarget_link_libraries(c PRIVATE a b)\nnoctivox_check_includes(a b c)")
expect(direct builds "")

# A missing package names the Debian package to install.
fixture(module "" "" "find_package(PkgConfig REQUIRED)\nnoctivox_require_module(NONE noctivox-no-such-module libnoctivox-no-such-dev)")
expect(module configure-fails "install the Debian package libnoctivox-no-such-dev")
fixture(package "" "" "noctivox_require_package(libnoctivox-no-such-dev NoctivoxNoSuchPackage)")
expect(package configure-fails "install the Debian package libnoctivox-no-such-dev")

file(REMOVE_RECURSE ${work})
if(NOT failures STREQUAL "")
    message(FATAL_ERROR "${failures}")
endif()
