namespace mirbex::app {}
