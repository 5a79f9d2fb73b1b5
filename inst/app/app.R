# The web interface of sorvaten, for shiny::runApp() on this folder and the
# browser tests; sorvaten::app() starts the same application.
sorvaten:::app_object()
