# The drawings of calls, written once for the screen and for PDF files. Qt Gui only, so that the
# command-line tool draws through the same code; included by the command-line tool's CMakeLists
# when the window is not built.
add_library(noctivox_drawing STATIC
    ${CMAKE_CURRENT_LIST_DIR}/UpwardCanvas.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SingleCallDrawing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CallPreviewDrawing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PdfExport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NightChart.cpp
)
# Only the drawing headers: the rest of src/ui belongs to the window's library.
noctivox_public_headers(noctivox_drawing HEADERS
    UpwardCanvas.h
    SingleCallDrawing.h
    CallPreviewDrawing.h
    PdfExport.h
    NightChart.h
    SystemColours.h
)
target_link_libraries(noctivox_drawing
    PUBLIC noctivox_measurements  # CallMeasurements, parameter rows, contour points
    PUBLIC noctivox_identification  # the night report's passes
    PUBLIC Qt6::Gui               # QPainter, fonts, QPdfWriter
)

