# Helpers of the build: required packages and the include folders that keep the libraries apart.

# noctivox_require_package(<Debian package> <find_package arguments>...)
# find_package, or a configure error that says which Debian package to install.
macro(noctivox_require_package debianPackage name)
    find_package(${name} ${ARGN})
    if(NOT ${name}_FOUND)
        message(FATAL_ERROR "${name} was not found: install the Debian package ${debianPackage} "
                            "(tools/common.sh lists every package the build needs)")
    endif()
endmacro()

# noctivox_require_module(<prefix> <pkg-config module> <Debian package>)
# pkg_check_modules with an imported target PkgConfig::<prefix> visible everywhere, or a configure
# error that says which Debian package to install.
macro(noctivox_require_module prefix module debianPackage)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${module})
    if(NOT ${prefix}_FOUND)
        message(FATAL_ERROR "The pkg-config module ${module} was not found: install the Debian "
                            "package ${debianPackage} (tools/common.sh lists every package the "
                            "build needs)")
    endif()
endmacro()

# noctivox_public_headers(<target> [FOLDER <folder>] [BARE] [HEADERS <header>...])
# What the target's users may include, and nothing else: an include folder of the target's own in
# the build tree holds a link to its source folder (or, with HEADERS, to just those headers), so
# a header is found only by a target that links the library it belongs to. Users spell a header
# "<folder>/<header>", the folder being the source folder relative to src/ (to the project root
# outside src/), or just "<header>" with BARE. FOLDER defaults to the calling file's folder.
function(noctivox_public_headers target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "BARE" "FOLDER" "HEADERS")
    if(arg_FOLDER)
        set(folder ${arg_FOLDER})
    else()
        set(folder ${CMAKE_CURRENT_LIST_DIR})
    endif()
    set(root ${PROJECT_BINARY_DIR}/include/${target})
    if(arg_BARE)
        set(linkFolder ${root})
    else()
        file(RELATIVE_PATH prefix ${PROJECT_SOURCE_DIR} ${folder})
        string(REGEX REPLACE "^src/" "" prefix ${prefix})
        set(linkFolder ${root}/${prefix})
    endif()
    if(arg_HEADERS)
        file(MAKE_DIRECTORY ${linkFolder})
        # A header taken off the list stops being public at the next configure.
        file(GLOB stale LIST_DIRECTORIES false ${linkFolder}/*)
        foreach(link IN LISTS stale)
            get_filename_component(header ${link} NAME)
            if(NOT header IN_LIST arg_HEADERS)
                file(REMOVE ${link})
            endif()
        endforeach()
        foreach(header IN LISTS arg_HEADERS)
            if(NOT EXISTS ${folder}/${header})
                message(FATAL_ERROR "${target}: no header ${folder}/${header}")
            endif()
            file(CREATE_LINK ${folder}/${header} ${linkFolder}/${header} SYMBOLIC)
        endforeach()
    else()
        get_filename_component(parent ${linkFolder} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${folder} ${linkFolder} SYMBOLIC)
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${root})
    else()
        target_include_directories(${target} PUBLIC ${root})
    endif()
endfunction()
