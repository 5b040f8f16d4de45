# Generates C++ code for .proto files with protoc and grpc_cpp_plugin.
#
# collector_schemas(TARGET name ROOT dir FILES f.proto ... [DEPS target ...]
#                   [RENAME_NAMESPACE file from to])
#
# FILES are relative to ROOT, which is also the import root, so a file's
# registered name and import path is its path below ROOT. Every generated .grpc.pb.h includes
# proto/support/decode_limit.h, which raises the nesting limit of every message
# that gRPC decodes. RENAME_NAMESPACE rewrites the C++ namespace of one file's
# generated code when its package name is a C++ keyword (such as `private`);
# wire names keep the package as declared.
#
# The result is an archive `${name}_archive` and an interface target `${name}`
# that links it whole, so every file registers its descriptors at start-up even
# when no code names it, and a target `${name}_sources` that only generates the
# code (for tools that read our sources without building them).
function(collector_schemas)
  cmake_parse_arguments(ARG "" "TARGET;ROOT" "FILES;DEPS;RENAME_NAMESPACE" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen_dir})
  get_target_property(grpc_plugin gRPC::grpc_cpp_plugin LOCATION)
  set(sources)
  set(import_dirs -I ${ARG_ROOT} -I ${Protobuf_INCLUDE_DIR})
  foreach(dep ${ARG_DEPS})
    get_target_property(dep_root ${dep} COLLECTOR_SCHEMA_ROOT)
    list(APPEND import_dirs -I ${dep_root})
  endforeach()
  foreach(file ${ARG_FILES})
    string(REGEX REPLACE "\\.proto$" "" stem ${file})
    set(outputs ${gen_dir}/${stem}.pb.h ${gen_dir}/${stem}.pb.cc
                ${gen_dir}/${stem}.grpc.pb.h ${gen_dir}/${stem}.grpc.pb.cc)
    set(rename_cmd)
    if(ARG_RENAME_NAMESPACE)
      list(GET ARG_RENAME_NAMESPACE 0 rename_file)
    endif()
    if(ARG_RENAME_NAMESPACE AND rename_file STREQUAL file)
      list(GET ARG_RENAME_NAMESPACE 1 from)
      list(GET ARG_RENAME_NAMESPACE 2 to)
      set(rename_cmd COMMAND sed -i
          -e "s/\\bnamespace ${from}\\b/namespace ${to}/g"
          -e "s/\\b${from}::/${to}::/g"
          ${outputs})
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND protobuf::protoc ${import_dirs}
              --cpp_out=${gen_dir}
              --grpc_out=${gen_dir}
              --grpc_opt=additional_header_includes=proto/support/decode_limit.h
              --plugin=protoc-gen-grpc=${grpc_plugin}
              ${ARG_ROOT}/${file}
      ${rename_cmd}
      DEPENDS ${ARG_ROOT}/${file} ${PROJECT_SOURCE_DIR}/proto/support/decode_limit.h
      COMMENT "Generating C++ for ${file}"
      VERBATIM)
    list(APPEND sources ${gen_dir}/${stem}.pb.cc ${gen_dir}/${stem}.grpc.pb.cc)
  endforeach()

  add_custom_target(${ARG_TARGET}_sources DEPENDS ${sources})
  add_library(${ARG_TARGET}_archive STATIC ${sources})
  # The generating rules then run in one target only, never twice at once.
  add_dependencies(${ARG_TARGET}_archive ${ARG_TARGET}_sources)
  # Generated code is not ours to keep warning-free, nor to step through.
  target_compile_options(${ARG_TARGET}_archive PRIVATE -w ${COLLECTOR_LINE_TABLES_ONLY})
  # Generated headers are included by their path from the top
  # ("proto/service/private/private.pb.h").
  target_include_directories(${ARG_TARGET}_archive SYSTEM PUBLIC ${gen_dir})
  target_include_directories(${ARG_TARGET}_archive PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_TARGET}_archive PUBLIC ${ARG_DEPS} gRPC::grpc++ protobuf::libprotobuf)
  set_target_properties(${ARG_TARGET}_archive PROPERTIES COLLECTOR_SCHEMA_ROOT ${ARG_ROOT})

  add_library(${ARG_TARGET} INTERFACE)
  target_link_libraries(${ARG_TARGET} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ARG_TARGET}_archive>")
  set_target_properties(${ARG_TARGET} PROPERTIES COLLECTOR_SCHEMA_ROOT ${ARG_ROOT})
endfunction()
