module example.com/tarvel-fixtures/procplugin

go 1.19
