# pelmora_add_program(<name> <checkout_dir>): the program built from core/main.cpp, looking for
# its configuration and scene below checkout_dir before the installed copies. Built once per
# checkout directory: the program itself, and copies for tests and benchmarks whose checkout
# directory they fill with their own configuration and scene.
function(pelmora_add_program name checkout_dir)
    add_executable(${name} ${PROJECT_SOURCE_DIR}/core/main.cpp)
    target_compile_definitions(${name} PRIVATE PELMORA_CHECKOUT_DIR="${checkout_dir}")
    target_link_libraries(${name} PRIVATE pelmora_core Qt5::Gui Qt5::Qml Qt5::Quick pelmora_warnings
        pelmora_qt_no_keywords)
    if(PELMORA_SANITIZE)
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/sanitizers/keep_gl_driver.cpp)
    endif()
endfunction()
