namespace mirbex::api_types {}
