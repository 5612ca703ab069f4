# pelmora_generate_protos(<target> IMPORT_DIR <dir> PROTOS <file>...)
#
# Generates C++ for the .proto files (paths relative to IMPORT_DIR, which is also the import root)
# into <binary dir>/generated and adds the code to <target>. Files that declare a service also get
# the gRPC stubs. The generated headers are a SYSTEM include of <target> for it and its users: the
# generated code is not ours to keep warning-free.
include_guard(GLOBAL)

# GLOBAL: the libraries that use the generated code live in sibling folders.
if(NOT TARGET protobuf::libprotobuf)
    find_package(Protobuf REQUIRED GLOBAL)
endif()
if(NOT TARGET gRPC::grpc++)
    find_package(gRPC CONFIG REQUIRED GLOBAL)
endif()

function(pelmora_generate_protos target)
    cmake_parse_arguments(ARG "" "IMPORT_DIR" "PROTOS" ${ARGN})
    if(NOT ARG_IMPORT_DIR OR NOT ARG_PROTOS)
        message(FATAL_ERROR "pelmora_generate_protos: IMPORT_DIR and PROTOS are required")
    endif()
    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
    file(MAKE_DIRECTORY "${out_dir}")

    foreach(proto IN LISTS ARG_PROTOS)
        set(source "${ARG_IMPORT_DIR}/${proto}")
        # A service added to a file needs a new configure run to get its stubs.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
        file(STRINGS "${source}" services REGEX "^[ \t]*service[ \t]")

        string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
        set(outputs "${out_dir}/${stem}.pb.cc" "${out_dir}/${stem}.pb.h")
        set(command $<TARGET_FILE:protobuf::protoc>
            --proto_path=${ARG_IMPORT_DIR} --proto_path=${Protobuf_INCLUDE_DIRS}
            --cpp_out=${out_dir})
        set(tools protobuf::protoc)
        if(services)
            list(APPEND outputs "${out_dir}/${stem}.grpc.pb.cc" "${out_dir}/${stem}.grpc.pb.h")
            list(APPEND command
                --grpc_out=${out_dir}
                --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
            list(APPEND tools gRPC::grpc_cpp_plugin)
        endif()

        add_custom_command(
            OUTPUT ${outputs}
            COMMAND ${command} "${source}"
            DEPENDS "${source}" ${tools}
            COMMENT "Generating C++ from ${proto}"
            VERBATIM)
        target_sources(${target} PRIVATE ${outputs})
    endforeach()

    target_include_directories(${target} SYSTEM PUBLIC "${out_dir}")
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
