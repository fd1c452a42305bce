# Building Win32 sources as a Winelib program from the native build.
#
# Win32 sources are compiled and linked with wineg++; everything that includes OpenCV (the engine,
# test helpers) is compiled by the native compiler as usual and linked in unchanged. wineg++ cannot be
# the project's C++ compiler because it defines _WIN32, which OpenCV's headers would take for Windows.
# Included by every folder that builds a Winelib program; read once, its settings global.
include_guard(GLOBAL)

find_program(BRINMOSS_WINEGXX NAMES wineg++ wineg++-stable
             PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /opt/wine-stable/bin)
find_program(BRINMOSS_WRC NAMES wrc wrc-stable
             PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /opt/wine-stable/bin)

if(BRINMOSS_WINEGXX AND BRINMOSS_WRC)
  set(BRINMOSS_WINELIB_FOUND TRUE CACHE INTERNAL "wineg++ and wrc are there")
else()
  set(BRINMOSS_WINELIB_FOUND FALSE CACHE INTERNAL "wineg++ and wrc are there")
endif()

# wineg++ gets what the native compiler gets: CMAKE_CXX_FLAGS, the build type's flags, the warnings.
string(TOUPPER "${CMAKE_BUILD_TYPE}" brinmoss_build_type)
separate_arguments(brinmoss_winelib_flags UNIX_COMMAND
                   "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${brinmoss_build_type}}")
list(APPEND brinmoss_winelib_flags ${BRINMOSS_WARNINGS})
set(BRINMOSS_WINELIB_FLAGS "${brinmoss_winelib_flags}" CACHE INTERNAL "wineg++'s compile flags")

# brinmoss_winelib_compile(<object variable> <source> [FLAGS ...] [INCLUDES ...])
# Compiles one Win32 source with wineg++; header dependencies come from a depfile.
function(brinmoss_winelib_compile object_var source)
  cmake_parse_arguments(ARG "" "" "FLAGS;INCLUDES" ${ARGN})
  get_filename_component(source_path "${source}" ABSOLUTE)
  get_filename_component(source_name "${source}" NAME_WE)
  set(object "${CMAKE_CURRENT_BINARY_DIR}/winelib/${source_name}.o")
  set(include_flags)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND include_flags "-I${dir}")
  endforeach()
  add_custom_command(
    OUTPUT "${object}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/winelib"
    COMMAND "${BRINMOSS_WINEGXX}" -std=c++17 ${BRINMOSS_WINELIB_FLAGS}
            ${ARG_FLAGS} ${include_flags} -MD -MF "${object}.d" -c "${source_path}" -o "${object}"
    DEPENDS "${source_path}"
    DEPFILE "${object}.d"
    COMMENT "wineg++ ${source_name}.cpp"
    VERBATIM)
  set(${object_var} "${object}" PARENT_SCOPE)
endfunction()

# brinmoss_winelib_resources(<res variable> <script>): compiles a resource script with wrc.
function(brinmoss_winelib_resources res_var script)
  get_filename_component(script_path "${script}" ABSOLUTE)
  get_filename_component(script_dir "${script_path}" DIRECTORY)
  get_filename_component(script_name "${script}" NAME_WE)
  set(res "${CMAKE_CURRENT_BINARY_DIR}/${script_name}.res")
  file(GLOB resource_inputs "${script_dir}/*.h" "${script_dir}/*.ico" "${script_dir}/*.manifest")
  add_custom_command(
    OUTPUT "${res}"
    COMMAND "${BRINMOSS_WRC}" --nostdinc "-I${script_dir}" -o "${res}" "${script_path}"
    WORKING_DIRECTORY "${script_dir}"
    DEPENDS "${script_path}" ${resource_inputs}
    COMMENT "wrc ${script_name}.rc"
    VERBATIM)
  set(${res_var} "${res}" PARENT_SCOPE)
endfunction()

# brinmoss_winelib_executable(<target> <output .exe path> [GUI] INPUTS ... [LIBRARIES ...] [DEPENDS ...])
# Links objects, resources and native static libraries into <name>.exe.so plus wineg++'s launcher.
function(brinmoss_winelib_executable target output)
  cmake_parse_arguments(ARG "GUI" "" "INPUTS;LIBRARIES;DEPENDS" ${ARGN})
  set(mode)
  if(ARG_GUI)
    set(mode -mwindows)
  endif()
  # Relinked whenever a library file changes (a target named in DEPENDS covers its own file only).
  set(library_files ${ARG_LIBRARIES})
  list(FILTER library_files EXCLUDE REGEX "^-")
  add_custom_command(
    OUTPUT "${output}" "${output}.so"
    COMMAND "${BRINMOSS_WINEGXX}" ${mode} -o "${output}" ${ARG_INPUTS} ${ARG_LIBRARIES}
            -lcomctl32 -lcomdlg32 -lgdi32 -lstdc++
    DEPENDS ${ARG_INPUTS} ${library_files} ${ARG_DEPENDS}
    COMMENT "wineg++ -o ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}" "${output}.so")
endfunction()
