# Build settings shared by every target, and the helper that turns a source folder into a library.

set(VELMOR_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
# Public test corpora and vectors live beside the repository, not in it.
get_filename_component(VELMOR_SHARED_DIR "${VELMOR_ROOT}/../shared" ABSOLUTE)

# Warnings apply to our own targets only; system and reference headers come in as system includes.
set(VELMOR_WARNINGS -Wall -Wextra)
if(VELMOR_WERROR)
    list(APPEND VELMOR_WARNINGS -Werror)
endif()
set(VELMOR_SAN_FLAGS "")
if(VELMOR_FUZZ)
    # libFuzzer builds: clang, coverage on every library, ASan and UBSan on.
    set(VELMOR_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)
    add_compile_options(-O1 -g -fsanitize=fuzzer-no-link ${VELMOR_SAN_FLAGS})
    add_link_options(${VELMOR_SAN_FLAGS})
elseif(VELMOR_SANITIZE)
    set(VELMOR_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(-O1 ${VELMOR_SAN_FLAGS})
    add_link_options(${VELMOR_SAN_FLAGS})
elseif(VELMOR_TSAN)
    set(VELMOR_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
    add_compile_options(-O1 ${VELMOR_SAN_FLAGS})
    add_link_options(${VELMOR_SAN_FLAGS})
endif()
if(VELMOR_SANITIZE OR VELMOR_TSAN)
    # The sanitizer builds carry line tables only (-g1, after the build type's -g): reports still
    # name file:line, inlined frames included, and the compile spends a sixth less time on debug
    # information. lld links the large test executables in half the time of the default linker.
    add_compile_options(-g1)
    find_program(VELMOR_LLD ld.lld)
    if(VELMOR_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()
# Optimised builds: -O2 with debug information, set once through the build type.
set(CMAKE_C_FLAGS_RELEASE "-O2 -g -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG" CACHE STRING "" FORCE)

find_package(Threads REQUIRED)

# velmor_library(<target> <folder> [deps...]): every .cpp below <folder> is one static library.
# A folder with no sources yet makes no target, so later libraries appear as their code lands.
function(velmor_library target folder)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${VELMOR_ROOT}/${folder}/*.cpp ${VELMOR_ROOT}/${folder}/*.c)
    if(NOT srcs)
        return()
    endif()
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${VELMOR_ROOT}/velmor/VClasses ${VELMOR_ROOT})
    target_compile_options(${target} PRIVATE ${VELMOR_WARNINGS} $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
    set(deps "")
    foreach(dep ${ARGN})
        if(TARGET ${dep})
            list(APPEND deps ${dep})
        endif()
    endforeach()
    target_link_libraries(${target} PUBLIC ${deps} Threads::Threads)
    # Extra link needs of one library (system libraries the platform layer calls) go in <folder>/deps.cmake.
    if(EXISTS ${VELMOR_ROOT}/${folder}/deps.cmake)
        set(VELMOR_TARGET ${target})
        include(${VELMOR_ROOT}/${folder}/deps.cmake)
    endif()
endfunction()

# All framework libraries that exist, highest first, for executables that want everything.
function(velmor_all_libraries out)
    set(all "")
    foreach(t ovpdf_shell ovpdf_core velmor_uiweb velmor_uitext velmor_http velmor_tls velmor_async velmor_pdf velmor_image velmor_data velmor_crypto velmor_base)
        if(TARGET ${t})
            list(APPEND all ${t})
        endif()
    endforeach()
    set(${out} ${all} PARENT_SCOPE)
endfunction()
