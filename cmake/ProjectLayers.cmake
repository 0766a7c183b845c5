# The layers of the project's libraries and the header trees that keep them apart.
#
# Every library is made with vyl_library (ProjectOptions.cmake) and names its
# LAYER. A library may link libraries of its own layer or of lower ones only
# (checked when the project is configured), and it sees only the headers of
# what it links: each library exposes exactly its own headers, either through
# a tree of links made here (build/include/<target>/...) or through a folder
# that holds its headers alone (lib/*/include). testing/layering proves both:
# a probe that includes a higher layer's header with a lower library's include
# path does not compile, and every #include line of every library source is
# checked against this table.

# Bottom to top. A new layer goes into its place in this list; a new library
# names one of them. Layers without a library yet are kept so that the places
# of the coming parts are fixed.
set(VYL_LAYERS
  platform    # stand-ins for the desktop platform's tools and services, and the command-line
              # reader every program links (platform/)
  protocol    # speed-test protocol and shared types (lib/)
  client      # speed-test engine (lib/client)
  hub         # callback hub vyl_log (measurement_sdk/src/service)
  framework   # task model and probe services (measurement_framework)
  control     # control-server client (measurement_control)
  tasks       # task classes (measurement_tasks)
  core        # runner, factory, executor (measurement_lib)
  sdk         # SDK facade (measurement_sdk, measurement_sdk_wrapper)
  host        # application host (macos/Runner)
)

# Trees of the exposed headers: public ones for every consumer, private ones
# for the library's own sources.
set(VYL_PUBLIC_HEADER_TREE ${PROJECT_BINARY_DIR}/include)
set(VYL_PRIVATE_HEADER_TREE ${PROJECT_BINARY_DIR}/include-private)

function(_vyl_layer_rank layer out)
  list(FIND VYL_LAYERS "${layer}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# Links <tree>/<header> to <root>/<header> for every header; the tree is made
# anew, so that a header taken off the list is no longer reachable.
function(_vyl_header_tree tree root)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  foreach(header IN LISTS ARGN)
    if(IS_ABSOLUTE "${header}")
      message(FATAL_ERROR "header ${header}: name it relative to ROOT ${root}")
    endif()
    if(NOT EXISTS ${root}/${header})
      message(FATAL_ERROR "header ${root}/${header} does not exist")
    endif()
    get_filename_component(parent ${tree}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${root}/${header} ${tree}/${header} SYMBOLIC COPY_ON_ERROR)
  endforeach()
endfunction()

# Called by vyl_library: records the layer and builds the header trees.
function(_vyl_register_library name layer root headers private_headers include_dirs)
  _vyl_layer_rank("${layer}" rank)
  if(rank LESS 0)
    string(REPLACE ";" " " known "${VYL_LAYERS}")
    message(FATAL_ERROR "vyl_library(${name}): give it a LAYER, one of: ${known} (cmake/ProjectLayers.cmake)")
  endif()
  if(headers AND include_dirs)
    message(FATAL_ERROR "vyl_library(${name}): expose HEADERS or INCLUDE_DIRS, not both")
  endif()
  set_property(GLOBAL APPEND PROPERTY VYL_LIBRARIES ${name})
  set_target_properties(${name} PROPERTIES
    VYL_LAYER ${layer}
    VYL_ROOT "${root}"
    VYL_HEADERS "${headers}"
    VYL_PRIVATE_HEADERS "${private_headers}"
    VYL_INCLUDE_DIRS "${include_dirs}")
  if(headers)
    _vyl_header_tree(${VYL_PUBLIC_HEADER_TREE}/${name} ${root} ${headers})
    target_include_directories(${name} PUBLIC ${VYL_PUBLIC_HEADER_TREE}/${name})
  endif()
  if(private_headers)
    _vyl_header_tree(${VYL_PRIVATE_HEADER_TREE}/${name} ${root} ${private_headers})
    target_include_directories(${name} PRIVATE ${VYL_PRIVATE_HEADER_TREE}/${name})
  endif()
endfunction()

# The libraries among a target's link entries; public ones (those a consumer
# of the target sees) in <out_public>, all in <out_all>.
function(_vyl_linked_libraries name out_public out_all)
  get_property(libraries GLOBAL PROPERTY VYL_LIBRARIES)
  get_target_property(direct ${name} LINK_LIBRARIES)
  get_target_property(interface ${name} INTERFACE_LINK_LIBRARIES)
  set(all_found)
  set(public_found)
  foreach(entry IN LISTS direct)
    if(entry IN_LIST libraries)
      list(APPEND all_found ${entry})
    endif()
  endforeach()
  foreach(entry IN LISTS interface)
    if(entry IN_LIST libraries)
      list(APPEND public_found ${entry})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all_found)
  list(REMOVE_DUPLICATES public_found)
  set(${out_public} "${public_found}" PARENT_SCOPE)
  set(${out_all} "${all_found}" PARENT_SCOPE)
endfunction()

# Once every library is defined (end of the top-level CMakeLists.txt): refuses
# a link to a higher layer and writes the table that testing/layering checks
# the sources against (build/layering/manifest.txt).
function(vyl_finish_layers)
  get_property(libraries GLOBAL PROPERTY VYL_LIBRARIES)
  set(text "")
  set(rank 0)
  foreach(layer IN LISTS VYL_LAYERS)
    string(APPEND text "layer\t${rank}\t${layer}\n")
    math(EXPR rank "${rank} + 1")
  endforeach()
  foreach(name IN LISTS libraries)
    get_target_property(layer ${name} VYL_LAYER)
    _vyl_layer_rank(${layer} own_rank)
    string(APPEND text "target\t${name}\t${layer}\n")
    _vyl_linked_libraries(${name} public all)
    foreach(dep IN LISTS all)
      get_target_property(dep_layer ${dep} VYL_LAYER)
      _vyl_layer_rank(${dep_layer} dep_rank)
      if(dep_rank GREATER own_rank)
        message(FATAL_ERROR "${name} (layer ${layer}) links ${dep} of the higher layer ${dep_layer}")
      endif()
      if(dep IN_LIST public)
        string(APPEND text "link\t${name}\t${dep}\tpublic\n")
      else()
        string(APPEND text "link\t${name}\t${dep}\tprivate\n")
      endif()
    endforeach()

    get_target_property(source_dir ${name} SOURCE_DIR)
    get_target_property(sources ${name} SOURCES)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE "${source}")
        set(source ${source_dir}/${source})
      endif()
      cmake_path(NORMAL_PATH source)
      # Generated files (protobuf) are no one's to check.
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${source}" generated)
      if(in_tree AND NOT generated AND source MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp)$")
        string(APPEND text "source\t${name}\t${source}\n")
      endif()
    endforeach()

    get_target_property(root ${name} VYL_ROOT)
    get_target_property(headers ${name} VYL_HEADERS)
    get_target_property(private_headers ${name} VYL_PRIVATE_HEADERS)
    get_target_property(include_dirs ${name} VYL_INCLUDE_DIRS)
    if(headers OR private_headers)
      string(APPEND text "root\t${name}\t${root}\n")
    endif()
    foreach(header IN LISTS headers)
      string(APPEND text "header\t${name}\t${header}\t${root}/${header}\tpublic\n")
    endforeach()
    foreach(header IN LISTS private_headers)
      string(APPEND text "header\t${name}\t${header}\t${root}/${header}\tprivate\n")
    endforeach()
    foreach(dir IN LISTS include_dirs)
      string(APPEND text "includedir\t${name}\t${dir}\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layering/manifest.txt CONTENT "${text}")
endfunction()
