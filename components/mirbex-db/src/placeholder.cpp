namespace mirbex::db {}
