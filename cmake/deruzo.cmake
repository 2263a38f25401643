# One static library per source package: every .cpp below src/<name>/.
# Packages declare no links among themselves; each module names the packages it
# shares and links them as one rescanned group, so package order never matters.
function(deruzo_package name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_library(deruzo_${name} STATIC ${_srcs})
  target_include_directories(deruzo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(deruzo_${name} PUBLIC deruzo_runtime)
endfunction()

# The static package libraries named in the list, skipping packages with no sources yet.
function(deruzo_package_group out)
  set(_libs)
  foreach(_p IN LISTS ARGN)
    if(TARGET deruzo_${_p})
      list(APPEND _libs deruzo_${_p})
    endif()
  endforeach()
  list(JOIN _libs "," _joined)
  if(_libs)
    set(${out} "$<LINK_GROUP:RESCAN,${_joined}>" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# A Python extension module: every .cpp of its folder src/bindings/<module>/, the shared
# binding helpers, the common package every package builds on, and the packages it
# shares. It finds the runtime library beside itself, so all modules of a process share
# one runtime.
function(deruzo_module module)
  cmake_parse_arguments(M "" "" "PACKAGES" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/bindings/${module}/*.cpp)
  if(NOT _srcs)
    message(FATAL_ERROR "module ${module}: src/bindings/${module}/ has no sources")
  endif()
  Python3_add_library(${module} MODULE WITH_SOABI ${_srcs})
  deruzo_package_group(_group bindings common ${M_PACKAGES})
  target_link_libraries(${module} PRIVATE ${_group} Python3::Module deruzo_runtime)
  set_target_properties(${module} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${DERUZO_PY_DIR}
    BUILD_RPATH "\$ORIGIN" INSTALL_RPATH "\$ORIGIN")
  target_link_options(${module} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# The link group of every package library plus the shared binding units (for the C++
# tests and benchmarks, which reach every package).
function(deruzo_all_packages_group out)
  set(_pkgs bindings)
  file(GLOB _pkg_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
  foreach(_dir IN LISTS _pkg_dirs)
    get_filename_component(_name ${_dir} NAME)
    if(IS_DIRECTORY ${_dir} AND NOT _name STREQUAL "runtime" AND NOT _name STREQUAL "bindings")
      list(APPEND _pkgs ${_name})
    endif()
  endforeach()
  deruzo_package_group(_group ${_pkgs})
  set(${out} "${_group}" PARENT_SCOPE)
endfunction()
